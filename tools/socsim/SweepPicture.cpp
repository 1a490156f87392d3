// The sweep as an SVG matrix: a row per fault point, a column per fault kind, each case a cell
// in the colour of its outcome class, with a <title> that names the case.
#include <map>
#include <string>
#include <vector>

#include "tools/socsim/SvgWriter.h"
#include "tools/socsim/Sweep.h"

namespace socsim::sweep {

namespace {
// The name is matched as text against the "class" of a case and also serves as the legend label,
// so it has to equal the string in the sweep's JSON.
struct ClassStyle {
    const char* name;
    const char* colour;
};
// Colours told apart also by people who do not see red and green apart.
constexpr ClassStyle Styles[] = {{"unchanged", "#d9d9d9"},
                                 {"changed", "#6baed6"},
                                 {"accepted", "#fdae6b"},
                                 {"violation", "#d62728"},
                                 {"skipped", "#ffffff"}};

// Compares by content and takes the first match. A class that is not in Styles comes out black, a
// colour no legend entry has, so it stands out in the matrix.
const char* ColourOf(const std::string& cls) {
    for (const ClassStyle& s : Styles) {
        if (cls == s.name) {
            return s.colour;
        }
    }
    return "#000000";
}

// CharWidth estimates the width of a character as 0.6 of the text size, 6.6 units. Its 11 repeats
// TextSize, which is declared later in the same statement, so the two have to change together.
constexpr double Cell = 14, CharWidth = 0.6 * 11, Margin = 10, TextSize = 11;
} // namespace

// Goes through the cases twice: the first pass finds the rows and columns, which fix the size of
// the picture, and the second draws the cells. Keys read with at() are required, and a missing one
// throws.
std::string SweepSvg(const nlohmann::json& sweep) {
    std::vector<std::string> points, kinds;
    std::map<std::string, size_t> pointRow, kindColumn;
    for (const nlohmann::json& c : sweep.at("cases")) {
        const std::string p = c.at("point"), k = c.at("kind");
        // The size before the push is the index the name is about to get. A name seen before
        // leaves the map as it is, so points p1, p2, p1 give rows 0 and 1 in order of first
        // appearance.
        if (pointRow.emplace(p, points.size()).second) {
            points.push_back(p);
        }
        if (kindColumn.emplace(k, kinds.size()).second) {
            kinds.push_back(k);
        }
    }
    size_t longestPoint = 0, longestKind = 0;
    for (const std::string& p : points) {
        longestPoint = std::max(longestPoint, p.size());
    }
    for (const std::string& k : kinds) {
        longestKind = std::max(longestKind, k.size());
    }
    const double title = 2 * TextSize + Margin;
    // Room for the longest row label with a margin on both sides: 20 characters give 10 + 132 + 10
    // = 152.
    const double left = Margin + longestPoint * CharWidth + Margin;
    // Kind names stand upright above their columns.
    const double top = title + longestKind * CharWidth + Margin;
    const double legendTop = top + points.size() * Cell + Margin;
    // The legend sets the least width: five entries 110 apart plus margins, 570. With left at 152,
    // ten kinds need only 302, so 570 holds. The 5 and the 110 must follow Styles and the legend's
    // step below.
    const double width = std::max(left + kinds.size() * Cell + Margin, 5 * 110.0 + 2 * Margin);
    const double height = legendTop + TextSize + 2 * Margin;

    SvgWriter svg;
    svg.Empty("rect", {{"x", "0"},
                       {"y", "0"},
                       {"width", SvgNumber(width)},
                       {"height", SvgNumber(height)},
                       {"fill", "#ffffff"}});
    svg.Text("text",
             {{"x", SvgNumber(Margin)},
              {"y", SvgNumber(Margin + TextSize)},
              {"font-size", "13"},
              {"class", "title"}},
             "socsim sweep: " + sweep.at("platform").get<std::string>() + " (" +
                 sweep.at("engine").get<std::string>() + " engine), " +
                 std::to_string(sweep.at("cases").size()) + " cases");
    // The y of an SVG text is its baseline, here 3 units above the bottom of the row. Anchored at
    // its end, each label stops 5 units left of the grid whatever its length.
    for (size_t r = 0; r < points.size(); ++r) {
        svg.Text("text",
                 {{"x", SvgNumber(left - Margin / 2)},
                  {"y", SvgNumber(top + r * Cell + Cell - 3)},
                  {"font-size", SvgNumber(TextSize)},
                  {"text-anchor", "end"},
                  {"class", "point"}},
                 points[r]);
    }
    for (size_t k = 0; k < kinds.size(); ++k) {
        // The rotation turns about the text's own start, so x and y must be the same in the
        // attributes and in the transform. The name then reads upwards from 5 units above the
        // grid.
        const double x = left + k * Cell + Cell - 3, y = top - Margin / 2;
        svg.Text("text",
                 {{"x", SvgNumber(x)},
                  {"y", SvgNumber(y)},
                  {"font-size", SvgNumber(TextSize)},
                  {"transform", "rotate(-90 " + SvgNumber(x) + " " + SvgNumber(y) + ")"},
                  {"class", "kind"}},
                 kinds[k]);
    }
    // The first pass entered every point and kind, so both lookups find their entry. A pair
    // without a case leaves a blank, and of two cases with the same pair the later one covers the
    // earlier.
    for (const nlohmann::json& c : sweep.at("cases")) {
        const std::string cls = c.at("class");
        const double x = left + kindColumn[c.at("kind")] * Cell;
        const double y = top + pointRow[c.at("point")] * Cell;
        svg.Open("g", {{"class", "cell"}, {"data-case", c.at("id")}, {"data-class", cls}});
        std::string tip = c.at("id").get<std::string>() + ": " + cls;
        // Only the first violation is quoted, and it takes precedence over the first change. Both
        // lists are optional, hence contains() before at().
        if (c.contains("violations") && !c.at("violations").empty()) {
            tip += "; " + c.at("violations").at(0).at("invariant").get<std::string>() + ": " +
                   c.at("violations").at(0).at("detail").get<std::string>();
        } else if (c.contains("changes") && !c.at("changes").empty()) {
            tip += "; " + c.at("changes").at(0).get<std::string>();
        }
        svg.Text("title", {}, tip);
        // Inset by 1 on each side, a 12-unit square in a 14-unit cell, which leaves a gap of 2
        // between neighbours.
        svg.Empty("rect", {{"x", SvgNumber(x + 1)},
                           {"y", SvgNumber(y + 1)},
                           {"width", SvgNumber(Cell - 2)},
                           {"height", SvgNumber(Cell - 2)},
                           {"fill", ColourOf(cls)},
                           {"stroke", "#636363"},
                           {"stroke-width", "0.5"}});
        svg.Close();
    }
    double x = Margin;
    for (const ClassStyle& s : Styles) {
        svg.Empty("rect", {{"x", SvgNumber(x)},
                           {"y", SvgNumber(legendTop)},
                           {"width", SvgNumber(Cell - 2)},
                           {"height", SvgNumber(Cell - 2)},
                           {"fill", s.colour},
                           {"stroke", "#636363"},
                           {"stroke-width", "0.5"},
                           {"class", "legend"}});
        svg.Text("text",
                 {{"x", SvgNumber(x + Cell + 2)},
                  {"y", SvgNumber(legendTop + Cell - 3)},
                  {"font-size", SvgNumber(TextSize)}},
                 s.name);
        // The same step that the minimum width counts on; a longer one would push the last entry
        // out of the picture.
        x += 110;
    }
    return svg.Document(width, height);
}

} // namespace socsim::sweep
