// The text of every node an XPath expression selects in a parsed SVG picture.
#pragma once

#include <libxml/xpath.h>

#include <string>
#include <vector>

// False when the expression cannot be evaluated; Out then stays empty.
inline bool XPathStrings(xmlXPathContextPtr Ctx, const char* Expr, std::vector<std::string>& Out) {
    xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST Expr, Ctx);
    if (r == nullptr) {
        return false;
    }
    if (r->nodesetval != nullptr) {
        for (int i = 0; i < r->nodesetval->nodeNr; ++i) {
            xmlChar* s = xmlNodeGetContent(r->nodesetval->nodeTab[i]);
            Out.push_back(reinterpret_cast<const char*>(s));
            xmlFree(s);
        }
    }
    xmlXPathFreeObject(r);
    return true;
}

// The same where an expression that cannot be evaluated may simply select nothing.
inline std::vector<std::string> XPathStrings(xmlXPathContextPtr Ctx, const char* Expr) {
    std::vector<std::string> out;
    XPathStrings(Ctx, Expr, out);
    return out;
}
