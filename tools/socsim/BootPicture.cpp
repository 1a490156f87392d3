/*
 * Turns a BootView into one SVG document by stacking sections from top to bottom: title, memory
 * map, the range below 1 MiB and the timeline with its device rows. Each section function takes
 * the y at which it starts and returns the y below what it drew, so a section can grow without the
 * next one knowing its height. They write to one shared SvgWriter, where groups nest by Open and
 * Close and later elements paint over earlier ones. The columns kLeft to kRight are common to the
 * bars and axes, and the memory map and the timeline place their values through a PiecewiseScale
 * built from the boundaries they show.
 */
#include "tools/socsim/BootPicture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "tools/socsim/SvgWriter.h"

namespace socsim {

namespace {

// ColourOfType matches the first field against the type names in the view, so the spelling must
// agree exactly. The order here is also the order of the legend, which Legend fills from this
// table.
constexpr TypeColour kTypeColours[] = {
    {"UC", "#D62728", "uncacheable"},
    {"WC", "#FF7F0E", "write-combining"},
    {"WT", "#1F77B4", "write-through"},
    {"WP", "#9467BD", "write-protected"},
    {"WB", "#2CA02C", "write-back"},
    {"undefined", "#7F7F7F", "where slots of mixed types overlap"},
};
// Fill for a type name that the table does not hold. It has no legend entry, and the tooltip of
// the range still gives the name.
constexpr const char* kOtherTypeColour = "#8C564B";

// Widths in SVG user units. The drawing column is kRight - kLeft = 770 wide, and the Wrap widths,
// the bin count and the linear scale below 1 MiB are derived from these constants, so a change
// here moves them together.
constexpr double kWidth = 1400;
constexpr double kLeft = 230;   // labels of the rows sit left of this
constexpr double kRight = 1000; // the slot lists sit right of this
constexpr double kListX = 1020;

// Maps values to x with every segment between two boundaries as wide as its weight: a
// piecewise scale on which a 4 KiB range beside a 4 GiB one, or a 2 us step beside a 100 ms
// wait, keeps a visible width.
class PiecewiseScale {
  public:
    // The set delivers the boundaries sorted and without duplicates, which At needs for its binary
    // search and which keeps each segment longer than zero. The weight must be positive for each
    // length, since the widths are divided by the total.
    template <typename Weight>
    PiecewiseScale(std::set<uint64_t> bounds, double x0, double x1, Weight weight)
        : bounds_(bounds.begin(), bounds.end()) {
        // A scale needs at least one segment. With a single boundary, such as a timeline where all
        // times are 0, a second one is added 1 above it, so total is not zero and At has two ends
        // to clamp to.
        if (bounds_.size() < 2) {
            bounds_ = {bounds_.empty() ? 0 : bounds_[0], (bounds_.empty() ? 0 : bounds_[0]) + 1};
        }
        std::vector<double> w;
        double total = 0;
        for (size_t i = 0; i + 1 < bounds_.size(); ++i) {
            w.push_back(weight(bounds_[i + 1] - bounds_[i]));
            total += w.back();
        }
        // xs_ gets one entry per boundary: x0 first, then a running sum in which each segment
        // takes its share of x1 - x0. xs_[i] therefore belongs to bounds_[i], and At relies on
        // that pairing.
        xs_.push_back(x0);
        for (double wi : w) {
            xs_.push_back(xs_.back() + (x1 - x0) * wi / total);
        }
    }
    double At(uint64_t v) const {
        // Values outside the boundaries clamp to the ends of the scale. The two early returns also
        // guarantee that the search below finds a segment with a boundary on both sides, so i + 1
        // stays in range.
        if (v <= bounds_.front()) {
            return xs_.front();
        }
        if (v >= bounds_.back()) {
            return xs_.back();
        }
        // upper_bound gives the first boundary above v, and one less is the segment that holds v.
        // With boundaries 0, 10, 20 and v = 10 it finds index 2, so i = 1 and the result is the
        // start of the second segment.
        const size_t i =
            size_t(std::upper_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin()) - 1;
        const long double f =
            (long double)(v - bounds_[i]) / (long double)(bounds_[i + 1] - bounds_[i]);
        return xs_[i] + double(f * (xs_[i + 1] - xs_[i]));
    }
    const std::vector<uint64_t>& bounds() const { return bounds_; }

  private:
    std::vector<uint64_t> bounds_;
    std::vector<double> xs_;
};

using std::to_string;
std::string N(double v) {
    return SvgNumber(v);
}

std::string MsText(uint64_t ns) {
    char buf[32];
    // Below 1 ms the three decimals show whole nanoseconds: 1500 gives 1.500. From 1 ms on the
    // four decimals resolve 100 ns: 1234567 gives 1.2346.
    if (ns < 1000000) {
        std::snprintf(buf, sizeof buf, "%.3f \u00B5s", double(ns) / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.4f ms", double(ns) / 1e6);
    }
    return buf;
}

// Virtual time in microseconds for the time axis, to the hundredth: "16.75", "100 017.75".
std::string MicrosecondsText(uint64_t ns) {
    // Adding 5 before the division rounds to the nearest hundredth of a microsecond: 16750 ns
    // becomes 1675 hundredths, split into 16 and 75.
    const uint64_t hundredths = (ns + 5) / 10;
    std::string text = std::to_string(hundredths / 100);
    // Groups are inserted from the right, so the positions still to be visited do not shift. For
    // 1234567 the spaces go in at 4 and then at 1, giving 1 234 567.
    for (size_t at = text.size(); at > 3; at -= 3) {
        text.insert(at - 3, " ");
    }
    // A zero fraction is left out and a trailing zero is dropped: 75 gives .75, 50 gives .5, and 5
    // gives .05 because the two-digit form keeps its leading zero.
    if (const unsigned fraction = unsigned(hundredths % 100); fraction != 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, fraction % 10 ? ".%02u" : ".%u",
                      fraction % 10 ? fraction : fraction / 10);
        text += buf;
    }
    return text;
}

// About how wide a text is at a font size: DejaVu Sans averages some 0.6 em a character.
double TextWidth(const std::string& text, double size) {
    size_t chars = 0;
    // UTF-8 continuation bytes have the bit pattern 10xxxxxx and are skipped, so a character of
    // several bytes such as the micro sign counts once.
    for (unsigned char c : text) {
        chars += (c & 0xC0) != 0x80;
    }
    return 0.6 * size * double(chars);
}

// A text broken at spaces into lines of at most the width.
std::vector<std::string> Wrap(const std::string& text, double width, double size,
                              const std::string& separator = " ") {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find(separator, from);
        const std::string word =
            text.substr(from, to == std::string::npos ? std::string::npos : to - from);
        from = to == std::string::npos ? text.size() : to + separator.size();
        // The separator is kept between words on a line and dropped where a line breaks. A word
        // wider than the limit still gets a line of its own and is not cut, and an empty text
        // gives no lines at all.
        if (!lines.empty() && TextWidth(lines.back() + separator + word, size) <= width) {
            lines.back() += separator + word;
        } else {
            lines.push_back(word);
        }
    }
    return lines;
}

void Label(SvgWriter& w, double x, double y, const std::string& text, double size = 11,
           const std::string& anchor = "start", const std::string& cls = "label") {
    w.Text("text",
           {{"class", cls},
            {"x", N(x)},
            {"y", N(y)},
            {"font-size", N(size)},
            {"text-anchor", anchor},
            {"fill", "#222222"}},
           text);
}

// Tick labels along an axis, rotated, one every few pixels at most.
void AxisLabels(SvgWriter& w, const std::string& cls, double y,
                const std::vector<std::pair<double, std::string>>& ticks) {
    w.Open("g", {{"class", cls}});
    double last = -1e9;
    for (auto& [x, text] : ticks) {
        w.Empty("line", {{"x1", N(x)},
                         {"y1", N(y - 4)},
                         {"x2", N(x)},
                         {"y2", N(y)},
                         {"stroke", "#444444"},
                         {"stroke-width", "1"}});
        // Each tick keeps its line, but its text is left out when it stands less than 11 from the
        // last text written. Ticks at 230, 236 and 242 get texts at 230 and 242. The ticks must
        // come in ascending x, which the callers get by walking sorted boundaries.
        if (x - last < 11) {
            continue;
        }
        last = x;
        w.Text("text",
               {{"class", "tick"},
                {"x", N(x + 3)},
                {"y", N(y + 3)},
                {"font-size", "9"},
                {"text-anchor", "end"},
                {"fill", "#333333"},
                {"transform", "rotate(-60 " + N(x + 3) + " " + N(y + 3) + ")"}},
               text);
    }
    w.Close();
}

void Legend(SvgWriter& w, double y) {
    w.Open("g", {{"id", "legend"}});
    double x = kLeft;
    for (const TypeColour& t : kTypeColours) {
        w.Open("g", {{"class", "legend-entry"}, {"data-type", t.type}});
        w.Empty("rect", {{"x", N(x)},
                         {"y", N(y)},
                         {"width", "28"},
                         {"height", "16"},
                         {"fill", t.colour},
                         {"stroke", "#000000"},
                         {"stroke-width", "0.5"}});
        const std::string text = std::string(t.type) + " " + t.meaning;
        Label(w, x + 34, y + 12, text, 11);
        w.Close();
        // The advance is estimated from the text length, with 40 for the box and gaps: the 14
        // characters of "UC uncacheable" move the next entry by 129.6. A longer meaning in the
        // table widens the legend by itself.
        x += 40 + 6.4 * double(text.size());
    }
    w.Close();
}

struct Bar {
    double y, height;
};

// `edges`: where lines cross the bar (the window frames); a range's type is written between
// them, in the widest part of the range, or not at all where it does not fit.
void RangeBar(SvgWriter& w, const std::vector<TypedRange>& map, uint64_t from, uint64_t to,
              const std::function<double(uint64_t)>& x, Bar bar,
              const std::vector<double>& edges = {}) {
    w.Open("g", {{"class", "bar"}});
    for (const TypedRange& r : map) {
        // The range is cut to the part between from and to, and skipped when nothing remains. Ends
        // are exclusive, so the tooltip prints e - 1 as the last address.
        const uint64_t b = std::max(r.base, from), e = std::min(r.end, to);
        if (b >= e) {
            continue;
        }
        const double x0 = x(b), x1 = x(e);
        w.Open("g", {{"class", "range"}, {"data-type", r.type}});
        w.Text("title", {}, HexText(b) + " - " + HexText(e - 1) + ": " + r.type);
        w.Empty("rect", {{"x", N(x0)},
                         {"y", N(bar.y)},
                         {"width", N(std::max(x1 - x0, 0.5))},
                         {"height", N(bar.height)},
                         {"fill", ColourOfType(r.type)},
                         {"stroke", "#FFFFFF"},
                         {"stroke-width", "0.5"}});
        // The widest part of the range that no edge crosses.
        std::vector<double> cuts;
        // Edges that coincide with an end of the range do not split it, so only those strictly
        // inside become cuts. The end x1 is appended after sorting so that the last part is
        // measured too.
        for (double e : edges) {
            if (e > x0 && e < x1) {
                cuts.push_back(e);
            }
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.push_back(x1);
        double left = x0, right = x0, start = x0;
        for (double c : cuts) {
            // Keeps the widest part seen so far, the first one on a tie. For a range from 300 to
            // 500 with edges at 320 and 460 the parts are 20, 140 and 40 wide, so the type is
            // centred at 390.
            if (c - start > right - left) {
                left = start, right = c;
            }
            start = c;
        }
        // Asks for 8 units a character: WB needs a part 16 wide and "undefined" one of 72. A range
        // that gets no text still has its colour and tooltip.
        if (right - left >= 8.0 * double(r.type.size())) {
            w.Text("text",
                   {{"x", N((left + right) / 2)},
                    {"y", N(bar.y + bar.height / 2 + 4)},
                    {"font-size", "10"},
                    {"text-anchor", "middle"},
                    {"fill", "#FFFFFF"}},
                   r.type);
        }
        w.Close();
    }
    w.Close();
}

std::string WindowLabel(const MarkedWindow& m) {
    return m.label + " " + HexText(m.base) + " (" + SizeText(m.size) + ")";
}

// The memory map of each state on one piecewise address scale; returns the y below it.
double MemoryMap(SvgWriter& w, const BootView& v, double y) {
    w.Open("g", {{"id", "memory-map"}});
    Label(w, 20, y, "Memory map: the effective memory type of every address, from the MTRRs", 15,
          "start", "heading");
    y += 14;
    Legend(w, y);
    y += 34;
    const auto states = PictureStates(v);
    // The code further down uses barY.back(), which needs at least one state. The group is closed
    // before this return, or the sections that follow would nest inside it.
    if (states.empty()) {
        Label(w, kLeft, y + 12, "the report has no MTRR state", 12);
        w.Close();
        return y + 30;
    }
    // The boundaries of all states go into one scale, so an address has the same x in each bar and
    // a window frame can run straight down through them. Starting with 0 also keeps the set from
    // being empty when the limit is read from its last element.
    std::set<uint64_t> bounds = {0};
    for (auto& [s, caption] : states) {
        for (const TypedRange& r : s->map) {
            bounds.insert(r.base);
            bounds.insert(r.end);
        }
    }
    const uint64_t limit = *bounds.rbegin();
    // Windows add boundaries only below the limit, so they do not stretch the scale past the
    // mapped ranges. One that starts at or above the limit is clamped to the right edge and marked
    // there by a frame 1 wide.
    for (const MarkedWindow& m : v.windows) {
        if (m.base < limit) {
            bounds.insert(m.base);
            bounds.insert(std::min(m.base + m.size, limit));
        }
    }
    // The logarithm compresses the sizes and the constant 2 keeps small segments visible. With
    // boundaries at 0, 4 KiB and 4 GiB the weights are 3 and 22, so the first segment gets 3/25 of
    // 770, or 92.4, and the second the remaining 677.6.
    PiecewiseScale scale(bounds, kLeft, kRight,
                         [](uint64_t len) { return 2.0 + std::log2(double(len) / 4096.0 + 1.0); });
    auto x = [&](uint64_t a) { return scale.At(a); };

    // Window labels stand above the bars, each in the first row where it overlaps no other
    // label and no frame of a row above (those frames pass through it on their way down).
    struct WindowMark {
        double x0, x1, textX, textEnd;
        size_t row;
    };
    std::vector<WindowMark> marks;
    size_t windowRows = 0;
    for (const MarkedWindow& m : v.windows) {
        WindowMark k{x(m.base), x(std::min(m.base + m.size, limit)), 0, 0, 0};
        k.x1 = std::max(k.x1, k.x0 + 1);
        k.textX = k.x0 + 3;
        k.textEnd = k.textX + TextWidth(WindowLabel(m), 10);
        auto fits = [&](size_t row) {
            for (const WindowMark& o : marks) {
                const bool labelsMeet = o.textX < k.textEnd + 6 && k.textX < o.textEnd + 6;
                auto crosses = [](const WindowMark& frame, const WindowMark& label) {
                    auto in = [&](double x) {
                        return x > label.textX - 2 && x < label.textEnd + 2;
                    };
                    return in(frame.x0) || in(frame.x1);
                };
                // Crossing is tested in both directions, because a frame runs from its own row
                // down to the bars: a frame placed higher can cut the new label, and the new frame
                // can cut a label placed earlier in a lower row.
                if ((o.row == row && labelsMeet) || (o.row < row && crosses(o, k)) ||
                    (o.row > row && crosses(k, o))) {
                    return false;
                }
            }
            return true;
        };
        while (!fits(k.row)) {
            ++k.row;
        }
        windowRows = std::max(windowRows, k.row + 1);
        // Marks are stored in the order of v.windows, and the drawing loop below pairs marks[i]
        // with v.windows[i], so neither list may be filtered or sorted on its own.
        marks.push_back(k);
    }
    // Each label row takes 13, and the rows are counted before the bars are placed. With two rows
    // the label baselines are y + 10 and y + 23, and the first state starts at y + 32.
    const double barsTop = y + 13 * double(windowRows) + 6;
    std::vector<double> frameEdges;
    for (const WindowMark& k : marks) {
        frameEdges.push_back(k.x0);
        frameEdges.push_back(k.x1);
    }
    const double barHeight = 26, stateGap = 18;
    std::vector<double> barY;
    double yy = barsTop;
    for (auto& [s, caption] : states) {
        // A state is as tall as the larger of its bar and its slot list, and a list without slots
        // still reserves a line for its message. One slot gives max(42, 29) + 18 = 60 to the next
        // state, ten slots give max(42, 146) + 18 = 164.
        const double listHeight = 16 + 13 * double(std::max<size_t>(s->slots.size(), 1));
        barY.push_back(yy + 16);
        yy += std::max(16 + barHeight, listHeight) + stateGap;
    }
    const double barsBottom = barY.back() + barHeight;

    for (size_t i = 0; i < states.size(); ++i) {
        const MtrrStateView& s = *states[i].first;
        w.Open("g", {{"class", "mtrr-state"},
                     {"id", "mtrr-state-" + to_string(i)},
                     {"data-moment", s.moment}});
        // The caption stands left of its bar, where no window frame passes.
        std::vector<std::string> lines;
        const std::string& caption = states[i].second;
        // The caption is split before its first opening parenthesis, so the bracketed part starts
        // on a new line. Without one, substr takes the whole caption and the second part is empty,
        // which Wrap turns into no lines.
        const size_t aside = caption.find(" (");
        for (const std::string& part :
             {caption.substr(0, aside),
              aside == std::string::npos ? std::string() : caption.substr(aside + 1)}) {
            for (const std::string& line : Wrap(part, kLeft - 14, 10)) {
                lines.push_back(line);
            }
        }
        // Centres the block of lines on the bar: one line has its baseline 16.5 below the top of
        // the bar, two lines have theirs at 11 and 22.
        double ly = barY[i] + barHeight / 2 + 3.5 - 5.5 * double(lines.size() - 1);
        for (const std::string& line : lines) {
            Label(w, kLeft - 8, ly, line, 10, "end", "caption");
            ly += 11;
        }
        // The bar is cut at the limit of its own state, while the x scale runs to the highest
        // boundary of all states, so a bar can end before kRight.
        RangeBar(w, s.map, 0, s.limit, x, {barY[i], barHeight}, frameEdges);
        w.Open("g", {{"class", "slots"}});
        Label(w, kListX, barY[i] - 4, "Variable MTRRs (slot, base, size, type)", 11, "start",
              "slots-heading");
        // A report without slot data and a state with no valid slot both leave the list empty, so
        // hasSlots is needed to tell the reader which of the two it is.
        if (!s.hasSlots) {
            Label(w, kListX, barY[i] + 10, "not in the report", 10);
        } else if (s.slots.empty()) {
            Label(w, kListX, barY[i] + 10, "no slot valid", 10);
        }
        ly = barY[i] + 10;
        for (const MtrrSlotView& slot : s.slots) {
            w.Open("g", {{"class", "slot"}, {"data-slot", to_string(slot.slot)}});
            w.Empty("rect", {{"x", N(kListX)},
                             {"y", N(ly - 8)},
                             {"width", "9"},
                             {"height", "9"},
                             {"fill", ColourOfType(slot.type)}});
            char row[160];
            std::snprintf(row, sizeof row, "%2u  %s  %s  %s", slot.slot,
                          HexText(slot.base, 10).c_str(), SizeText(slot.size).c_str(),
                          slot.type.c_str());
            w.Text("text",
                   {{"x", N(kListX + 14)},
                    {"y", N(ly)},
                    {"font-size", "10"},
                    {"font-family", "DejaVu Sans Mono, monospace"},
                    {"fill", "#222222"}},
                   row);
            w.Close();
            ly += 13;
        }
        w.Close();
        w.Close();
    }

    // The frames are drawn after all the bars so that they lie on top, unfilled to leave the
    // colours visible. Each reaches from 4 below its label to 2 below the last bar.
    w.Open("g", {{"id", "window-marks"}});
    for (size_t i = 0; i < v.windows.size(); ++i) {
        const MarkedWindow& m = v.windows[i];
        const WindowMark& k = marks[i];
        const double labelY = y + 10 + 13 * double(k.row);
        w.Open("g", {{"class", "window"}, {"data-label", m.label}});
        w.Text("title", {}, m.label + ": " + HexText(m.base) + ", " + SizeText(m.size));
        w.Empty("rect", {{"x", N(k.x0)},
                         {"y", N(labelY + 4)},
                         {"width", N(k.x1 - k.x0)},
                         {"height", N(barsBottom - labelY - 4 + 2)},
                         {"fill", "none"},
                         {"stroke", "#000000"},
                         {"stroke-width", "1.2"},
                         {"stroke-dasharray", "4 2"}});
        Label(w, k.textX, labelY, WindowLabel(m), 10);
        w.Close();
    }
    w.Close();

    std::vector<std::pair<double, std::string>> ticks;
    for (uint64_t b : scale.bounds()) {
        ticks.push_back({x(b), HexText(b)});
    }
    AxisLabels(w, "address-axis", barsBottom + 6, ticks);
    w.Close();
    // The slot list of the last state can reach lower than the rotated address labels, so the
    // deeper of the two decides where the next section starts.
    return std::max(yy, barsBottom + 80);
}

// Below 1 MiB on a linear scale: what the fixed-range MTRRs (or the variable ones, where the
// fixed ranges are off) give there.
double BelowOneMiB(SvgWriter& w, const BootView& v, double y) {
    constexpr uint64_t kOneMiB = 0x100000;
    w.Open("g", {{"id", "fixed-ranges"}});
    Label(w, 20, y, "Below 1 MiB: what the fixed ranges give (linear scale)", 15, "start",
          "heading");
    y += 14;
    const auto states = PictureStates(v);
    // Every byte has the same width here: 64 KiB take about 48 units and 4 KiB about 3. This scale
    // does not clamp, so the ranges and boundaries are cut at 1 MiB before they reach it.
    auto x = [](uint64_t a) { return kLeft + (kRight - kLeft) * double(a) / double(kOneMiB); };
    std::set<uint64_t> bounds = {0, kOneMiB};
    for (size_t i = 0; i < states.size(); ++i) {
        const MtrrStateView& s = *states[i].first;
        w.Open("g", {{"class", "fixed-state"}, {"data-moment", s.moment}});
        Label(w, kLeft - 8, y + 15, s.moment, 10, "end");
        RangeBar(w, s.map, 0, kOneMiB, x, {y, 22});
        for (const TypedRange& r : s.map) {
            if (r.base < kOneMiB) {
                bounds.insert(r.base);
                bounds.insert(std::min(r.end, kOneMiB));
            }
        }
        w.Close();
        y += 28;
    }
    std::vector<std::pair<double, std::string>> ticks;
    for (uint64_t b : bounds) {
        ticks.push_back({x(b), HexText(b)});
    }
    AxisLabels(w, "address-axis", y, ticks);
    w.Close();
    return y + 70;
}

double Timeline(SvgWriter& w, const BootView& v, double y) {
    w.Open("g", {{"id", "timeline"}});
    Label(w, 20, y, "Boot timeline: virtual time on a piecewise scale (each span by its length)",
          15, "start", "heading");
    y += 20;
    // Starts, ends and progress codes become boundaries of the scale, and each is a tick on the
    // axis. Accesses are not added: a trace can hold many, and they are placed by interpolation
    // inside the segments.
    std::set<uint64_t> bounds = {0, v.virtualTimeNs};
    for (const RunSpan& r : v.runs) {
        bounds.insert(r.startNs);
        bounds.insert(r.endNs);
    }
    for (const StepSpan& s : v.steps) {
        bounds.insert(s.startNs);
        bounds.insert(s.endNs);
    }
    for (const WaitSpan& s : v.waits) {
        bounds.insert(s.startNs);
        bounds.insert(s.endNs);
    }
    for (const ProgressMark& p : v.progress) {
        bounds.insert(p.timeNs);
    }
    // Half a logarithm of the microseconds plus 1: a segment of 2 µs weighs about 1.8 and one of
    // 100 ms about 9.3, so a long wait is wider without squeezing the short steps out of sight.
    PiecewiseScale scale(bounds, kLeft, kRight, [](uint64_t ns) {
        return 1.0 + std::log2(1.0 + double(ns) / 1000.0) / 2.0;
    });
    auto x = [&](uint64_t t) { return scale.At(t); };
    const double rowHeight = 18;

    // A span shows its name where the name fits, else the short form (a step's number, which
    // the key below spells out) or nothing; its tooltip says it all.
    auto span = [&](const std::string& cls, const std::string& name, uint64_t from, uint64_t to,
                    double top, const std::string& fill, const std::string& tip,
                    const std::string& shortName = "") {
        const double x0 = x(from), x1 = x(to);
        w.Open("g", {{"class", cls}, {"data-name", name}});
        w.Text("title", {}, tip);
        w.Empty("rect", {{"x", N(x0)},
                         {"y", N(top)},
                         {"width", N(std::max(x1 - x0, 1.0))},
                         {"height", N(rowHeight - 3)},
                         {"fill", fill},
                         {"stroke", "#FFFFFF"},
                         {"stroke-width", "0.5"}});
        // The room is measured from the true width of the span, not from the minimum of 1 that is
        // drawn. For a very short span it is negative, so even the empty short name fails the test
        // and nothing is written.
        const double room = x1 - x0 - 4;
        const std::string text = TextWidth(name, 9.5) <= room        ? name
                                 : TextWidth(shortName, 9.5) <= room ? shortName
                                                                     : std::string();
        if (!text.empty()) {
            w.Text(
                "text",
                {{"x", N(x0 + 2)}, {"y", N(top + 11)}, {"font-size", "9.5"}, {"fill", "#111111"}},
                text);
        }
        w.Close();
    };

    w.Open("g", {{"id", "runs"}});
    for (const RunSpan& r : v.runs) {
        Label(w, kLeft - 8, y + 11, r.name, 10, "end");
        span("run", r.name, r.startNs, r.endNs, y, "#8DB3E2",
             r.name + ": " + MsText(r.startNs) + " to " + MsText(r.endNs) + ", status " +
                 HexText(r.status, 8));
        y += rowHeight;
    }
    w.Close();

    w.Open("g", {{"id", "steps"}});
    Label(w, kLeft - 8, y + 11, "steps", 10, "end");
    // Collects the full step names under the same numbers that the spans show, such as "steps: 1
    // first;  2 second", for steps too narrow to carry their name.
    std::string key;
    for (size_t i = 0; i < v.steps.size(); ++i) {
        const StepSpan& s = v.steps[i];
        const std::string number = to_string(i + 1);
        key += (key.empty() ? "steps: " : ";  ") + number + " " + s.name;
        // Neighbouring steps alternate between two fills so that their border stays visible. A
        // code of 0 is taken as no code and left out of the tooltip.
        span("step", number + " " + s.name, s.startNs, s.endNs, y, i % 2 ? "#B2DF8A" : "#CFE8B8",
             number + " " + s.name + (s.code ? " (after " + HexText(s.code, 3) + ")" : "") + ": " +
                 MsText(s.startNs) + " to " + MsText(s.endNs),
             number);
    }
    y += rowHeight;
    w.Close();

    w.Open("g", {{"id", "waits"}});
    Label(w, kLeft - 8, y + 11, "waits", 10, "end");
    for (const WaitSpan& s : v.waits) {
        span("wait", s.name, s.startNs, s.endNs, y, "#FDBF6F",
             s.name + ": " + MsText(s.startNs) + " to " + MsText(s.endNs) + " (" +
                 MsText(s.endNs - s.startNs) + ")");
    }
    y += rowHeight;
    w.Close();

    w.Open("g", {{"id", "progress-codes"}});
    Label(w, kLeft - 8, y + 11, "progress codes", 10, "end");
    double last = -1e9;
    for (const ProgressMark& p : v.progress) {
        const double px = x(p.timeNs);
        w.Open("g", {{"class", "progress-code"}, {"data-code", HexText(p.code, 3)}});
        w.Text("title", {}, HexText(p.code, 3) + " at " + MsText(p.timeNs));
        w.Empty("line", {{"x1", N(px)},
                         {"y1", N(y)},
                         {"x2", N(px)},
                         {"y2", N(y + 16)},
                         {"stroke", "#000000"},
                         {"stroke-width", "1.5"}});
        // Codes written close together get their labels one below the other.
        const double ly = px - last < 30 ? y + 26 : y + 12;
        w.Text("text", {{"x", N(px + 2)}, {"y", N(ly)}, {"font-size", "9"}, {"fill", "#000000"}},
               HexText(p.code, 3));
        // Remembers only labels in the upper row, so the distance is measured to the last one
        // there. Codes at 300, 320 and 335 go up, down and up again, since 335 is 35 away from
        // 300.
        last = ly == y + 12 ? px : last;
        w.Close();
    }
    y += 30;
    w.Close();
    if (!key.empty()) {
        w.Open("g", {{"id", "step-key"}});
        // Breaking at the separator between steps, not at spaces, keeps each number and name
        // together on one line.
        for (const std::string& line : Wrap(key, kWidth - 20 - kLeft, 9.5, ";  ")) {
            Label(w, kLeft, y + 2, line, 9.5, "start", "step-key");
            y += 13;
        }
        w.Close();
        y += 1;
    }

    std::vector<std::pair<double, std::string>> ticks;
    for (uint64_t b : scale.bounds()) {
        ticks.push_back({x(b), MicrosecondsText(b)});
    }
    AxisLabels(w, "time-axis", y, ticks);
    Label(w, kLeft - 8, y + 12, "virtual time, \u00B5s", 10, "end", "time-unit");
    y += 64;

    w.Open("g", {{"id", "device-density"}});
    Label(w, 20, y, "Accesses per device", 12, "start", "caption");
    y += 8;
    if (!v.hasTrace) {
        Label(w, kLeft, y + 12, "the report holds no trace", 11);
        y += 20;
    }
    constexpr double kBin = 3;
    // 770 / 3 gives 256 whole bins, and the added one takes the remaining 2 units. An access at
    // the very end of the scale falls into bin 256, the last.
    const size_t bins = size_t((kRight - kLeft) / kBin) + 1;
    std::map<std::string, std::vector<uint64_t>> counts;
    std::map<std::string, uint64_t> totals;
    uint64_t most = 1;
    for (const AccessView& a : v.accesses) {
        auto& c = counts[a.track];
        c.resize(bins);
        // A record of many polls spreads its count over the time it covers.
        const size_t b0 = size_t((x(a.timeNs) - kLeft) / kBin);
        // A last time before the first one is treated as a single moment, which keeps the divisor
        // below at 1 or more.
        const size_t b1 = std::max(b0, size_t((x(a.lastTimeNs) - kLeft) / kBin));
        // The share is rounded down but is at least 1, so a sparse record stays visible: 100 polls
        // over 4 bins add 25 to each, 5 over 10 bins add 1 to each. The bins are therefore
        // approximate, while totals adds the exact count.
        const uint64_t per = std::max<uint64_t>(1, a.count / (b1 - b0 + 1));
        for (size_t b = std::min(b0, bins - 1); b <= std::min(b1, bins - 1); ++b) {
            c[b] += per;
            most = std::max(most, c[b]);
        }
        totals[a.track] += a.count;
    }
    // The rows follow v.devices. A device without accesses gets a new empty entry from the map
    // lookups, and so a plain row with the count 0.
    for (const std::string& dev : v.devices) {
        w.Open("g", {{"class", "device"}, {"data-device", dev}});
        Label(w, kLeft - 8, y + 9, dev + " (" + to_string(totals[dev]) + ")", 9, "end");
        w.Empty("rect", {{"x", N(kLeft)},
                         {"y", N(y)},
                         {"width", N(kRight - kLeft)},
                         {"height", "10"},
                         {"fill", "#F2F2F2"}});
        const auto& c = counts[dev];
        for (size_t b = 0; b < c.size(); ++b) {
            if (c[b] == 0) {
                continue;
            }
            // The shade is logarithmic and relative to the fullest bin of all tracks, so rows can
            // be compared. With most at 1000, one access gives an opacity of about 0.33, 31 give
            // 0.63 and 1000 give 1. Since most starts at 1, the divisor is never zero.
            const double o =
                0.25 + 0.75 * std::log(1.0 + double(c[b])) / std::log(1.0 + double(most));
            w.Empty("rect", {{"x", N(kLeft + kBin * double(b))},
                             {"y", N(y)},
                             {"width", N(kBin)},
                             {"height", "10"},
                             {"fill", "#3C3C3C"},
                             {"fill-opacity", N(o)}});
        }
        w.Close();
        y += 12;
    }
    w.Close();
    w.Close();
    return y + 20;
}

} // namespace

// Hands out the static table itself, so the pointer stays valid for the whole run and the caller
// must not free it. The table has no end marker, so count is needed to walk it.
const TypeColour* TypeColours(size_t& count) {
    count = std::size(kTypeColours);
    return kTypeColours;
}

std::string ColourOfType(const std::string& type) {
    for (const TypeColour& t : kTypeColours) {
        if (type == t.type) {
            return t.colour;
        }
    }
    return kOtherTypeColour;
}

// The white background comes first because later elements cover earlier ones. The height is known
// only after the last section has returned its y, so the size is passed to Document at the end,
// rounded up to a whole unit.
std::string BootPictureSvg(const BootView& v) {
    SvgWriter w;
    w.Empty("rect",
            {{"x", "0"}, {"y", "0"}, {"width", "100%"}, {"height", "100%"}, {"fill", "#FFFFFF"}});
    w.Text("text",
           {{"id", "title"}, {"x", "20"}, {"y", "30"}, {"font-size", "18"}, {"fill", "#000000"}},
           "Boot of " + v.platform + " on the " + v.engine + " engine, " + MsText(v.virtualTimeNs) +
               " of virtual time: " + v.verdict);
    double y = 66;
    y = MemoryMap(w, v, y);
    y = BelowOneMiB(w, v, y + 10);
    y = Timeline(w, v, y + 10);
    return w.Document(kWidth, std::ceil(y));
}

} // namespace socsim
