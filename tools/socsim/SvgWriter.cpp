/*
 * Builds an SVG document as one growing string, beside a stack of the tags still open. Opening an
 * element pushes its tag and closing pops it, and the depth of the stack sets the indentation, so
 * calls must nest as the elements do. Attribute values and text are escaped on the way in, while
 * tag and attribute names are written as given. The last step closes what is left open and wraps
 * the body in the XML header and the root element.
 */
#include "tools/socsim/SvgWriter.h"

#include <cmath>
#include <cstdio>

namespace socsim {

namespace {
// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
size_t Utf8Length(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    // The sequence must end inside the string. Lead bytes C0 and C1 are refused because they could
    // only start overlong forms of ASCII characters.
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}
} // namespace

std::string XmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                out += '?';
            } else if (c >= 0x80) {
                // A valid sequence is copied whole and skips the shared increment. A bad byte
                // costs one '?' and scanning resumes at the next byte, so C3 41 comes out as "?A".
                const size_t n = Utf8Length(text, i);
                if (n == 0) {
                    out += '?';
                } else {
                    out.append(text, i, n);
                    i += n;
                    continue;
                }
            } else {
                out += char(c);
            }
        }
        ++i;
    }
    return out;
}

std::string SvgNumber(double value) {
    // NaN and infinity have no spelling as an SVG number.
    if (!std::isfinite(value)) {
        return "0";
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    std::string s = buf;
    // The decimal point stops the trimming: 100 goes from "100.00" to "100." and then "100",
    // keeping its own zeros.
    while (!s.empty() && s.back() == '0') {
        s.pop_back();
    }
    if (!s.empty() && s.back() == '.') {
        s.pop_back();
    }
    // A small negative such as -0.001 rounds to "-0.00", which trims to "-0".
    return s == "-0" ? "0" : s;
}

// Leaves the tag unfinished for the caller to end. Open pushes its tag only after this call, so an
// element is indented by its parents alone.
void SvgWriter::Start(const std::string& tag, const SvgAttributes& attributes) {
    body_ += std::string(2 * open_.size(), ' ') + "<" + tag;
    for (auto& [name, value] : attributes) {
        body_ += " " + name + "=\"" + XmlEscape(value) + "\"";
    }
}

void SvgWriter::Open(const std::string& tag, const SvgAttributes& attributes) {
    Start(tag, attributes);
    body_ += ">\n";
    open_.push_back(tag);
}

void SvgWriter::Close() {
    if (open_.empty()) {
        return;
    }
    // Popping before indenting lines the closing tag up with its opening one.
    const std::string tag = open_.back();
    open_.pop_back();
    body_ += std::string(2 * open_.size(), ' ') + "</" + tag + ">\n";
}

void SvgWriter::Empty(const std::string& tag, const SvgAttributes& attributes) {
    Start(tag, attributes);
    body_ += "/>\n";
}

void SvgWriter::Text(const std::string& tag, const SvgAttributes& attributes,
                     const std::string& text) {
    Start(tag, attributes);
    body_ += ">" + XmlEscape(text) + "</" + tag + ">\n";
}

std::string SvgWriter::Document(double width, double height) {
    // The root element is never on the stack, so its closing tag is added separately below.
    while (!open_.empty()) {
        Close();
    }
    const std::string w = SvgNumber(width), h = SvgNumber(height);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h +
           "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n" + body_ + "</svg>\n";
}

} // namespace socsim
