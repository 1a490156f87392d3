// Checks a browser's rendering of a boot picture: the PNG has the SVG's size, every legend
// colour is on it, and each memory type the bars use covers more than its legend swatch.
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ReadPng.h"
#include "XPathStrings.h"

namespace {
using Image = RenderedImage;

// Skips the leading '#' and reads the rest as one number: "#1A2B3C" gives 0x1A2B3C, the form of
// the pixel keys below. The string must not be empty, and a three-digit colour would not be
// expanded.
unsigned Rgb(const std::string& hex) {
    return unsigned(std::strtoul(hex.c_str() + 1, nullptr, 16));
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: svg_png_check PICTURE.svg RENDERED.png\n");
        return 2;
    }
    xmlDocPtr doc = xmlReadFile(argv[1], nullptr, XML_PARSE_NONET);
    if (doc == nullptr) {
        std::fprintf(stderr, "%s: not well-formed XML\n", argv[1]);
        return 1;
    }
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    // XPath 1.0 matches unprefixed element names only outside a namespace, so without this prefix
    // the queries would select nothing.
    xmlXPathRegisterNs(ctx, BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
    const auto width = XPathStrings(ctx, "/s:svg/@width"),
               height = XPathStrings(ctx, "/s:svg/@height");
    const auto legend = XPathStrings(ctx, "//s:g[@class='legend-entry']/s:rect/@fill");
    const auto bars = XPathStrings(ctx, "//s:g[@class='range']/s:rect/@fill");
    // The results are copies in std::string, so the context and then the document can go here.
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
    // Empty lists would let the loops below pass without checking anything; this also makes
    // width[0] and height[0] valid.
    if (width.size() != 1 || height.size() != 1 || legend.size() < 6 || bars.empty()) {
        std::fprintf(stderr, "%s: expected the size, six legend entries and the bars\n", argv[1]);
        return 1;
    }

    Image png;
    if (!ReadPng(argv[2], png)) {
        return 1;
    }
    // Counted instead of returning at once, so one run reports every mismatch.
    int failures = 0;
    if (png.width != unsigned(std::stoul(width[0])) ||
        png.height != unsigned(std::stoul(height[0]))) {
        std::fprintf(stderr, "%s: %ux%u pixels, the picture is %sx%s\n", argv[2], png.width,
                     png.height, width[0].c_str(), height[0].c_str());
        ++failures;
    }
    std::map<unsigned, unsigned long> pixels;
    // Four bytes a pixel, alpha ignored. Testing i + 3 avoids an unsigned underflow on an empty
    // image.
    for (size_t i = 0; i + 3 < png.rgba.size(); i += 4) {
        ++pixels[(unsigned(png.rgba[i]) << 16) | (unsigned(png.rgba[i + 1]) << 8) |
                 png.rgba[i + 2]];
    }
    // A swatch is 28 x 16 pixels, its inner 26 x 14 of the colour alone.
    constexpr unsigned long kSwatch = 26 * 14;
    for (const std::string& c : legend) {
        // A colour that is not in the image gets a count of 0 here.
        if (pixels[Rgb(c)] < kSwatch) {
            std::fprintf(stderr, "legend colour %s: %lu pixels, expected at least %lu\n", c.c_str(),
                         pixels[Rgb(c)], kSwatch);
            ++failures;
        }
    }
    // The set reports a colour shared by several bars once.
    for (const std::string& c : std::set<std::string>(bars.begin(), bars.end())) {
        // The threshold is 364 + 500 = 864 pixels. A whole swatch has 28 x 16 = 448, so the
        // legend's swatch alone cannot reach it.
        if (pixels[Rgb(c)] < kSwatch + 500) {
            std::fprintf(stderr, "bar colour %s: %lu pixels, expected the bars to show it\n",
                         c.c_str(), pixels[Rgb(c)]);
            ++failures;
        }
    }
    if (failures == 0) {
        std::printf("%s: %ux%u, %zu legend colours and %zu bar colours present\n", argv[2],
                    png.width, png.height, legend.size(),
                    std::set<std::string>(bars.begin(), bars.end()).size());
    }
    return failures == 0 ? 0 : 1;
}
