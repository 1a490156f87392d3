// A small writer of SVG documents: elements with attributes and text, escaped for XML.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace socsim {

using SvgAttributes = std::vector<std::pair<std::string, std::string>>;

// Text made safe for XML character data and attribute values: markup characters as entities,
// characters XML does not allow and bytes that are not UTF-8 as '?'.
std::string XmlEscape(const std::string& text);

// A number for an attribute: at most two decimals, no trailing zeros.
std::string SvgNumber(double value);

class SvgWriter {
  public:
    void Open(const std::string& tag, const SvgAttributes& attributes = {});
    void Close();
    void Empty(const std::string& tag, const SvgAttributes& attributes);
    // An element holding text only (text, title).
    void Text(const std::string& tag, const SvgAttributes& attributes, const std::string& text);

    // The whole document, of the given size; closes what is still open.
    std::string Document(double width, double height);

  private:
    void Start(const std::string& tag, const SvgAttributes& attributes);
    std::string body_;
    std::vector<std::string> open_;
};

} // namespace socsim
