// Checks the sweep's SVG matrix against what the browser rendered: every cell names its case and
// class in its <title>, has the colour of its class, and shows that colour in the PNG.
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/pictures/ReadPng.h"

namespace {
using Image = RenderedImage;

// Copies the value into a string so that the buffer libxml2 allocated can be freed here. A missing
// attribute and an empty one both come back as "".
std::string Attribute(xmlNodePtr n, const char* name) {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    std::string s = v != nullptr ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// Looks at direct children only and passes over text nodes, such as the whitespace between tags.
// The name is compared without its namespace.
xmlNodePtr Child(xmlNodePtr n, const char* name) {
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE &&
            std::string(reinterpret_cast<const char*>(c->name)) == name) {
            return c;
        }
    }
    return nullptr;
}

// The fill attribute is compared with these strings as text, so case and the six-digit form
// matter; the digits are also parsed for the pixel comparison.
const std::map<std::string, std::string> ClassColours = {{"unchanged", "#d9d9d9"},
                                                         {"changed", "#6baed6"},
                                                         {"accepted", "#fdae6b"},
                                                         {"violation", "#d62728"},
                                                         {"skipped", "#ffffff"}};
} // namespace

// Exits with 2 for wrong usage, and 1 for unreadable input or any failed check. A bad cell is
// reported and counted without stopping the loop, so one run lists them all.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sweep_svg_check MATRIX.svg RENDERED.png\n");
        return 2;
    }
    xmlDocPtr doc = xmlReadFile(argv[1], nullptr, XML_PARSE_NONET);
    if (doc == nullptr) {
        std::fprintf(stderr, "%s: not well-formed XML\n", argv[1]);
        return 1;
    }
    Image png;
    if (!ReadPng(argv[2], png)) {
        return 1;
    }
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    // XPath 1.0 matches an unprefixed name only to elements in no namespace, so SVG elements are
    // found only through a registered prefix.
    xmlXPathRegisterNs(ctx, BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
    xmlXPathObjectPtr cells = xmlXPathEvalExpression(BAD_CAST "//s:g[@class='cell']", ctx);
    int failures = 0;
    std::map<std::string, int> seen;
    // The node set can be null when nothing matched; that counts as zero cells and fails after the
    // loop.
    const int count = cells && cells->nodesetval ? cells->nodesetval->nodeNr : 0;
    for (int i = 0; i < count; ++i) {
        xmlNodePtr g = cells->nodesetval->nodeTab[i];
        const std::string id = Attribute(g, "data-case"), cls = Attribute(g, "data-class");
        xmlNodePtr title = Child(g, "title"), rect = Child(g, "rect");
        xmlChar* t = title ? xmlNodeGetContent(title) : nullptr;
        const std::string tip = t ? reinterpret_cast<const char*>(t) : "";
        xmlFree(t);
        // Only the start of the title has to match, so more text may follow the class. A missing
        // title fails too, since the prefix holds at least ": ".
        if (tip.rfind(id + ": " + cls, 0) != 0) {
            std::fprintf(stderr, "cell %s: title '%s' does not name the case and its class\n",
                         id.c_str(), tip.c_str());
            ++failures;
            continue;
        }
        auto colour = ClassColours.find(cls);
        // The order of the tests keeps a null rect and an unknown class from being dereferenced.
        if (rect == nullptr || colour == ClassColours.end() ||
            Attribute(rect, "fill") != colour->second) {
            std::fprintf(stderr, "cell %s: not drawn in the colour of class %s\n", id.c_str(),
                         cls.c_str());
            ++failures;
            continue;
        }
        // The centre pixel of the cell shows the colour.
        const unsigned x = unsigned(std::atof(Attribute(rect, "x").c_str()) +
                                    std::atof(Attribute(rect, "width").c_str()) / 2);
        const unsigned y = unsigned(std::atof(Attribute(rect, "y").c_str()) +
                                    std::atof(Attribute(rect, "height").c_str()) / 2);
        const unsigned want = unsigned(std::strtoul(colour->second.c_str() + 1, nullptr, 16));
        // Four bytes per pixel, row by row: in an image 100 wide, pixel 10,2 starts at byte 840.
        const size_t at = (size_t(y) * png.width + x) * 4;
        // A position past the end of the data gives a value wider than 24 bits, which no class
        // colour equals, not even white.
        const unsigned got =
            at + 2 < png.rgba.size()
                ? unsigned(png.rgba[at]) << 16 | unsigned(png.rgba[at + 1]) << 8 | png.rgba[at + 2]
                : 0xFFFFFFFF;
        if (got != want) {
            std::fprintf(stderr, "cell %s at %u,%u: rendered #%06x, expected %s\n", id.c_str(), x,
                         y, got, colour->second.c_str());
            ++failures;
        }
        ++seen[cls];
    }
    // The node set points into the document, so the document is freed last.
    xmlXPathFreeObject(cells);
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
    // Keeps a matrix with no cells, or with too few classes to tell colours apart, from passing.
    // Cells that failed the title or fill check were not counted in seen.
    if (count == 0 || seen.size() < 3) {
        std::fprintf(stderr, "%s: expected cells of at least three classes\n", argv[1]);
        ++failures;
    }
    if (failures == 0) {
        std::printf("%s: %d cells, %zu classes, each in its colour\n", argv[2], count, seen.size());
    }
    return failures == 0 ? 0 : 1;
}
