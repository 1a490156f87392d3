// The picture, the timeline file and the diff of two boots, on the default platform and on one
// whose MTRR state and debug windows differ.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "XPathStrings.h"
#include "support/RunCommand.h"
#include "support/ScratchDir.h"
#include "tools/socsim/BootDiff.h"
#include "tools/socsim/BootPicture.h"
#include "tools/socsim/BootRun.h"
#include "tools/socsim/SvgWriter.h"
#include "tools/socsim/TimelineFile.h"

namespace {

using nlohmann::json;

// Boots platform files and reads the picture, the timeline and the diff back through an XML or
// JSON parser, so the checks see what a consumer of those files would see. Boot() supplies one
// cached session, record, report and view per platform file; the drawn or listed items are then
// compared with the report of the same boot. Svg turns XPath expressions into lists of strings,
// and EventsOf sorts a timeline by category. The tests of the socsim program run it as a command
// and tell its results apart by exit status: 0 for success or equal sides, 1 for differences, 2
// for refused input.
const std::string kPlatforms = SOCSIM_SOURCE_DIR "/platforms/";
const std::string kAltPlatform = "mtrr-write-back-small-windows.toml";

// A boot of a platform file: the session, its record, its JSON report (without the trace) and
// its view.
struct Booted {
    // Kept for as long as the cache lives, because the timeline tests read the raw trace out of
    // session->board.platform, which the JSON report below leaves out.
    std::unique_ptr<socsim::BootSession> session;
    sim::BootRecord record;
    json report;
    socsim::BootView view;
};

// Boots a file at its first use and hands out the same object afterwards. Callers may keep the
// reference, since a std::map does not move its elements when others are added. It is const
// because the tests of one process share it: a test that wants to alter a report or a record takes
// a copy first.
const Booted& Boot(const std::string& file) {
    static std::map<std::string, Booted> cache;
    auto it = cache.find(file);
    if (it == cache.end()) {
        Booted b;
        b.session = socsim::BootPlatform(kPlatforms + file, "host");
        // The report and the view are both derived from this one record, not from the session, so
        // a mismatch between picture and report cannot come from two different boots.
        b.record = socsim::RecordOfBoot(*b.session);
        b.report = json::parse(sim::RecordJson(b.record, false));
        b.view = socsim::ViewOfRecord(b.record);
        // Moved, not copied: the unique_ptr in Booted makes the struct move-only.
        it = cache.emplace(file, std::move(b)).first;
    }
    return it->second;
}

// A parsed SVG document with XPath queries in the SVG namespace.
class Svg {
  public:
    explicit Svg(const std::string& text) {
        // Malformed text yields a null document and leaves ctx_ null, so a test asserts
        // wellFormed() before it queries. The flags keep the parser off the network and stop it
        // printing errors; the assertion reports the failure instead.
        doc_ = xmlReadMemory(text.data(), int(text.size()), "picture.svg", nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (doc_ != nullptr) {
            ctx_ = xmlXPathNewContext(doc_);
            // XPath 1.0 has no default namespace: a plain "g" would match only elements in no
            // namespace and find nothing in an SVG file. Hence the "s:" before each element name
            // in the expressions below, while attributes, which carry no namespace, go without it.
            xmlXPathRegisterNs(ctx_, BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
        }
    }
    ~Svg() {
        // The context points into the document, so it goes first. Both calls accept null, which
        // covers text that did not parse.
        xmlXPathFreeContext(ctx_);
        xmlFreeDoc(doc_);
    }
    bool wellFormed() const { return doc_ != nullptr; }
    // A failing expression is recorded as a test failure and the list is returned as it stands, so
    // the caller's own comparison still runs and prints what it expected.
    std::vector<std::string> All(const std::string& expr) const {
        std::vector<std::string> out;
        EXPECT_TRUE(XPathStrings(ctx_, expr.c_str(), out)) << expr;
        return out;
    }
    size_t Count(const std::string& expr) const { return All(expr).size(); }
    // The elements an expression selects: each attribute by name, the text as "#text".
    std::vector<std::map<std::string, std::string>> Elements(const std::string& expr) const {
        std::vector<std::map<std::string, std::string>> out;
        xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST expr.c_str(), ctx_);
        EXPECT_NE(r, nullptr) << expr;
        // EXPECT_NE does not leave the function, so the loop has to cope with a null result
        // itself. nodesetval can be null as well when the expression selects nothing, and then the
        // returned list is empty.
        for (int i = 0; r != nullptr && r->nodesetval != nullptr && i < r->nodesetval->nodeNr;
             ++i) {
            xmlNodePtr n = r->nodesetval->nodeTab[i];
            std::map<std::string, std::string> e;
            for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
                xmlChar* v = xmlNodeListGetString(doc_, a->children, 1);
                // libxml2 returns null for an attribute with an empty value, which is stored as
                // "". Otherwise the string is a fresh allocation that belongs to the caller, hence
                // the xmlFree once it has been copied.
                e[reinterpret_cast<const char*>(a->name)] = v ? reinterpret_cast<char*>(v) : "";
                xmlFree(v);
            }
            xmlChar* text = xmlNodeGetContent(n);
            // The content of an element is the text of all its descendants joined together. The
            // key "#text" cannot collide with an attribute, because '#' is not allowed in an XML
            // name.
            e["#text"] = reinterpret_cast<const char*>(text);
            xmlFree(text);
            out.push_back(std::move(e));
        }
        xmlXPathFreeObject(r);
        return out;
    }

  private:
    xmlDocPtr doc_ = nullptr;
    xmlXPathContextPtr ctx_ = nullptr;
};

TEST(SvgWriter, TextAndAttributesSurviveAnXmlParser) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a & b", "a & b"},
        {"<g id=\"x\">", "<g id=\"x\">"},
        {"'quoted' \"twice\"", "'quoted' \"twice\""},
        {"bell\x07 and nul\x01", "bell? and nul?"},
        {"bad \xFF\xFE bytes", "bad ?? bytes"},
        {"cut \xE2\x80", "cut ??"},
        {"\xC3\xBC and \xE2\x80\xA6 stay", "\xC3\xBC and \xE2\x80\xA6 stay"},
        {"]]> ends no section", "]]> ends no section"},
    };
    for (const Case& c : cases) {
        socsim::SvgWriter w;
        // The same string goes in as attribute and as content because the two places have
        // different rules: a double quote would end an attribute, and "]]>" may not appear
        // literally in text.
        w.Text("text", {{"data-note", c.in}}, c.in);
        const Svg svg(w.Document(10, 10));
        ASSERT_TRUE(svg.wellFormed()) << c.in;
        EXPECT_EQ(svg.All("//s:text"), std::vector<std::string>{c.out}) << c.in;
        EXPECT_EQ(svg.All("//s:text/@data-note"), std::vector<std::string>{c.out}) << c.in;
    }
}

// The parameter is the name of a file in the platforms folder, passed to Boot() by each test. The
// names and values are at INSTANTIATE_TEST_SUITE_P below.
class OnPlatform : public ::testing::TestWithParam<std::string> {};

// Works by comparing lists: the data-* attributes of the drawn groups, in document order, against
// the same values taken from the report. A missing, extra or reordered item therefore fails, not
// only a wrong one.
TEST_P(OnPlatform, PictureHoldsEveryPartOfTheBoot) {
    const json& report = Boot(GetParam()).report;
    const socsim::BootView& view = Boot(GetParam()).view;
    const Svg svg(socsim::BootPictureSvg(view));
    ASSERT_TRUE(svg.wellFormed());
    EXPECT_EQ(svg.Count("//s:script"), 0u);
    // "@href" matches only an attribute without a namespace; the local-name() form also finds
    // xlink:href. A plain href is counted twice, which does not matter as the sum has to be zero.
    EXPECT_EQ(svg.Count("//@href") + svg.Count("//@*[local-name()='href']"), 0u);
    for (const char* id :
         {"title", "memory-map", "legend", "window-marks", "fixed-ranges", "timeline", "runs",
          "steps", "waits", "progress-codes", "device-density"}) {
        // Exactly one, so an id that is used twice fails as well as one that is absent.
        EXPECT_EQ(svg.Count(std::string("//*[@id='") + id + "']"), 1u) << id;
    }
    EXPECT_EQ(svg.All("//s:g[@class='legend-entry']/@data-type"),
              (std::vector<std::string>{"UC", "WC", "WT", "WP", "WB", "undefined"}));

    // One bar per state, before memory is installed and at the end, each range in order with
    // the report's type and a visible width, also a 4 KiB range beside gigabytes.
    const json& mtrr = report["sections"]["mtrr"];
    // These strings serve twice: as keys into the report's mtrr section and as the expected
    // data-moment of the group. Their order must follow the numbering of the mtrr-state ids.
    const char* moments[] = {"before memory is installed", "end of boot"};
    for (int i = 0; i < 2; ++i) {
        const std::string state = "//s:g[@id='mtrr-state-" + std::to_string(i) + "']";
        EXPECT_EQ(svg.All(state + "/@data-moment"), std::vector<std::string>{moments[i]});
        std::vector<std::string> types;
        for (auto& r : mtrr[moments[i]]["memory_map"]) {
            types.push_back(r["type"]);
        }
        EXPECT_EQ(svg.All(state + "//s:g[@class='range']/@data-type"), types) << moments[i];
        for (const std::string& w : svg.All(state + "//s:g[@class='range']/s:rect/@width")) {
            EXPECT_GE(std::stod(w), 3.0) << moments[i];
        }
        std::vector<std::string> slots;
        for (auto& s : mtrr[moments[i]]["slots"]) {
            slots.push_back(std::to_string(s["slot"].get<unsigned>()));
        }
        EXPECT_EQ(svg.All(state + "//s:g[@class='slot']/@data-slot"), slots) << moments[i];
    }

    // The windows are marked where the bars put their addresses.
    EXPECT_EQ(svg.All("//s:g[@class='window']/@data-label"),
              (std::vector<std::string>{"debug window 0", "debug window 1", "sideband window"}));
    // The lookup needs a range of the end-of-boot map that starts exactly at the window's base,
    // since it matches the beginning of the range's title. The blank after the number keeps
    // 0x7C000000 from also matching a longer number with the same leading digits.
    const std::string window0 = socsim::HexText(view.windows[0].base);
    const auto rangeX = svg.All("//s:g[@id='mtrr-state-1']//s:g[@class='range'][starts-with("
                                "s:title, '" +
                                window0 + " ')]/s:rect/@x");
    ASSERT_EQ(rangeX.size(), 1u) << window0;
    // Both sides are compared as attribute text, so the window mark and the bar have to compute
    // and format the position alike. The [1] counts window groups among siblings of one parent.
    EXPECT_EQ(svg.All("//s:g[@class='window'][1]/s:rect/@x"), rangeX);

    // Below 1 MiB: each state's ranges there.
    EXPECT_EQ(svg.Count("//s:g[@class='fixed-state']"), 2u);
    std::vector<std::string> low;
    for (auto& r : mtrr["end of boot"]["memory_map"]) {
        // A range belongs here by its start alone, so one that begins below 1 MiB and reaches past
        // it is included, and one that starts at 0x100000 is not.
        if (r["base"].get<uint64_t>() < 0x100000) {
            low.push_back(r["type"]);
        }
    }
    EXPECT_EQ(svg.All("//s:g[@class='fixed-state'][2]//s:g[@class='range']/@data-type"), low);

    // The timeline: the runs, the pre-memory steps, the wait, every progress code, a density
    // strip per device.
    EXPECT_EQ(svg.All("//s:g[@class='run']/@data-name"),
              (std::vector<std::string>{"pre-memory run", "post-memory run", "notification"}));
    EXPECT_EQ(svg.Count("//s:g[@class='step']"), 6u);
    const auto waits = svg.All("//s:g[@class='wait']/@data-name");
    // Counts this one wait by name and leaves room for others in the picture.
    EXPECT_EQ(std::count(waits.begin(), waits.end(), "root-port reset wait on the PM timer"), 1);
    std::vector<std::string> codes;
    for (auto& c : report["progress_codes"]) {
        codes.push_back(socsim::HexText(c["code"].get<uint32_t>(), 3));
    }
    EXPECT_EQ(svg.All("//s:g[@class='progress-code']/@data-code"), codes);
    std::set<std::string> devices;
    for (auto& [dev, counts] : report["accesses_per_device"].items()) {
        devices.insert(dev);
    }
    const auto drawn = svg.All("//s:g[@class='device']/@data-device");
    // Looked up one device at a time because the order of the strips may differ from the sorted
    // order of the set. Each device with accesses needs exactly one strip.
    for (const std::string& d : devices) {
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), d), 1) << d;
    }
}

// Every access its own event: the shape of the file, and each event against the trace.
TEST_P(OnPlatform, TimelineHasTheTraceEventShape) {
    const json& report = Boot(GetParam()).report;
    const json t = socsim::TimelineJson(Boot(GetParam()).view, true);
    ASSERT_TRUE(t.is_object());
    ASSERT_TRUE(t["traceEvents"].is_array());
    std::map<int, std::string> threads;
    std::map<std::string, std::vector<json>> byCat;
    for (const json& e : t["traceEvents"]) {
        ASSERT_TRUE(e["name"].is_string()) << e;
        ASSERT_TRUE(e["ph"].is_string()) << e;
        ASSERT_TRUE(e["pid"].is_number_integer()) << e;
        ASSERT_TRUE(e["tid"].is_number_integer()) << e;
        ASSERT_TRUE(e["ts"].is_number()) << e;
        ASSERT_TRUE(e["args"].is_object()) << e;
        const std::string ph = e["ph"];
        if (ph == "M") {
            ASSERT_TRUE(e["name"] == "process_name" || e["name"] == "thread_name" ||
                        e["name"] == "thread_sort_index")
                << e;
            if (e["name"] == "thread_name") {
                // Metadata carries track names only, so it is remembered here and kept out of
                // byCat; otherwise the category sizes compared below would be off.
                threads[e["tid"]] = e["args"]["name"];
            }
            continue;
        }
        ASSERT_TRUE(ph == "X" || ph == "i") << e;
        ASSERT_TRUE(e["cat"].is_string()) << e;
        if (ph == "X") {
            ASSERT_TRUE(e["dur"].is_number() && e["dur"].get<double>() >= 0) << e;
        } else {
            ASSERT_EQ(e["s"], "t") << e;
        }
        byCat[e["cat"]].push_back(e);
    }
    for (auto& [cat, events] : byCat) {
        for (const json& e : events) {
            // Checked after the whole file has been read, because a thread_name may come later
            // than the events that use its tid.
            ASSERT_TRUE(threads.count(e["tid"])) << "no thread_name for " << e;
        }
    }

    // A slice per run on its own track, in virtual microseconds.
    ASSERT_EQ(byCat["run"].size(), report["runs"].size());
    std::map<std::string, json> runs;
    for (size_t i = 0; i < report["runs"].size(); ++i) {
        const json& r = report["runs"][i];
        const json& e = byCat["run"][i];
        EXPECT_EQ(e["name"], r["name"]);
        EXPECT_EQ(threads[e["tid"]], r["name"].get<std::string>());
        // The report counts nanoseconds and the timeline microseconds, so 1500 ns in the report
        // has to appear as 1.5 here.
        EXPECT_DOUBLE_EQ(e["ts"].get<double>(), r["start_ns"].get<double>() / 1000);
        EXPECT_DOUBLE_EQ(e["dur"].get<double>(),
                         (r["end_ns"].get<double>() - r["start_ns"].get<double>()) / 1000);
        runs[r["name"]] = e;
    }
    // Steps and the root-port wait lie inside the pre-memory run's slice, on its track.
    const json& pre = runs["pre-memory run"];
    ASSERT_EQ(byCat["step"].size(), 6u);
    std::vector<json> onRun = byCat["step"];
    ASSERT_EQ(byCat["wait"].size(), 1u);
    EXPECT_EQ(byCat["wait"][0]["name"], "root-port reset wait on the PM timer");
    // The wait joins the steps so that one loop checks both for the same track and for lying
    // between the start and the end of the pre-memory slice.
    onRun.push_back(byCat["wait"][0]);
    {
        for (const json& e : onRun) {
            EXPECT_EQ(e["tid"], pre["tid"]) << e;
            EXPECT_GE(e["ts"].get<double>(), pre["ts"].get<double>()) << e;
            EXPECT_LE(e["ts"].get<double>() + e["dur"].get<double>(),
                      pre["ts"].get<double>() + pre["dur"].get<double>())
                << e;
        }
    }
    EXPECT_EQ(byCat["step"][3]["name"], "SequenceRootPortReset");
    EXPECT_EQ(byCat["step"][3]["args"]["after_progress_code"], "0xB7F");
    // An instant per progress code and per access, with the access's fields.
    ASSERT_EQ(byCat["progress"].size(), report["progress_codes"].size());
    for (size_t i = 0; i < byCat["progress"].size(); ++i) {
        EXPECT_EQ(byCat["progress"][i]["args"]["code"],
                  socsim::HexText(report["progress_codes"][i]["code"].get<uint32_t>(), 3));
    }
    std::vector<const sim::TraceEntry*> accesses;
    // Rebuilds from the raw trace the list of entries that should be instants. Service calls and
    // markers are no accesses, and an entry with a count above 1 is a folded run that goes to the
    // "poll" category instead.
    for (const sim::TraceEntry& e : Boot(GetParam()).session->board.platform->trace.entries) {
        if (e.kind != sim::AccessKind::Service && e.kind != sim::AccessKind::Marker &&
            e.count == 1) {
            accesses.push_back(&e);
        }
    }
    // Apart from the timer wait, folded as it was recorded and drawn as a poll slice, these
    // boots repeat no access back to back, so every other trace record is an instant.
    ASSERT_EQ(byCat["access"].size(), accesses.size());
    // Compares the fields of entries 0, 97, 194 and so on; the equal sizes asserted above cover
    // the number of the rest. Pairing by index relies on both lists being in trace order.
    for (size_t i = 0; i < accesses.size(); i += 97) {
        const json& e = byCat["access"][i];
        const sim::TraceEntry& a = *accesses[i];
        EXPECT_EQ(e["args"]["kind"], sim::AccessKindName(a.kind));
        EXPECT_EQ(e["args"]["width"], a.width);
        EXPECT_EQ(e["args"]["address"], socsim::HexText(a.address));
        EXPECT_EQ(e["args"]["value"], socsim::HexText(a.value));
        EXPECT_DOUBLE_EQ(e["ts"].get<double>(), double(a.timeNs) / 1000);
        EXPECT_EQ(threads[e["tid"]], "device: " + socsim::AccessTrack(e["args"]["kind"], a.device));
    }
}

// Where a text of the picture lies, estimated as the browser's sans-serif font sets it: some
// 0.6 em a character, from 0.75 em above the baseline to 0.25 em below it.
struct Box {
    // Picture coordinates, with y growing downwards: (x0, y0) is the upper left corner and (x1,
    // y1) the lower right one.
    double x0, y0, x1, y1;
};
Box TextBox(const std::map<std::string, std::string>& t) {
    // The attributes are read from the text element itself, and at() throws when one is absent. A
    // size inherited from a surrounding group would not be found, so the texts measured here must
    // carry font-size, x and y.
    const double size = std::stod(t.at("font-size")), x = std::stod(t.at("x")),
                 y = std::stod(t.at("y"));
    size_t chars = 0;
    for (unsigned char c : t.at("#text")) {
        chars += (c & 0xC0) != 0x80;
    }
    const double width = 0.6 * size * double(chars);
    const std::string anchor = t.count("text-anchor") ? t.at("text-anchor") : "start";
    // x is the start, middle or end of the text depending on its anchor. Five characters at size
    // 10 are taken as 30 wide; with x = 100 they span 100 to 130 for "start", 85 to 115 for
    // "middle" and 70 to 100 for "end".
    const double x0 = anchor == "end" ? x - width : anchor == "middle" ? x - width / 2 : x;
    return {x0, y - 0.75 * size, x0 + width, y + 0.25 * size};
}

// The dashed frames of the windows pass through no text of the memory map: not the captions
// of the bars, not the labels of the windows, not the types written in the bars.
TEST_P(OnPlatform, WindowFramesCrossNoText) {
    const Svg svg(socsim::BootPictureSvg(Boot(GetParam()).view));
    const auto frames = svg.Elements("//s:g[@class='window']/s:rect");
    ASSERT_EQ(frames.size(), 3u);
    // Texts with a transform are left out because TextBox works from x and y alone and would put
    // them in the wrong place.
    const auto texts = svg.Elements("//s:g[@id='memory-map']//s:text[not(@transform)]");
    // Without a lower bound, an expression that selects no text would let the loops below pass
    // with nothing compared.
    ASSERT_GT(texts.size(), 20u);
    EXPECT_EQ(svg.Count("//s:g[@id='memory-map']//s:text[@class='caption']"), 4u)
        << "each state's caption in two lines";
    for (const auto& f : frames) {
        const double x0 = std::stod(f.at("x")), y0 = std::stod(f.at("y"));
        const double x1 = x0 + std::stod(f.at("width")), y1 = y0 + std::stod(f.at("height"));
        for (const auto& t : texts) {
            const Box b = TextBox(t);
            // Tells whether a vertical edge of the frame at x cuts the text: the edge lies
            // strictly inside the box and the two overlap in height. A text wholly inside or
            // wholly outside a frame passes, and so does one that only touches it. For a text from
            // 85 to 115, a frame from 80 to 120 is fine, while one from 100 to 140 crosses it.
            auto crossesX = [&](double x) {
                return b.x0 < x && x < b.x1 && b.y0 < y1 && y0 < b.y1;
            };
            // The same for a horizontal edge at y, with the roles of the axes exchanged.
            auto crossesY = [&](double y) {
                return b.y0 < y && y < b.y1 && b.x0 < x1 && x0 < b.x1;
            };
            EXPECT_FALSE(crossesX(x0) || crossesX(x1) || crossesY(y0) || crossesY(y1))
                << "the frame at x " << x0 << " to " << x1 << ", y " << y0 << " to " << y1
                << " crosses \"" << t.at("#text") << "\" at x " << b.x0 << " to " << b.x1 << ", y "
                << b.y0 << " to " << b.y1;
        }
    }
}

// The timeline's spans show their whole name, or a step's number that the key spells out, or
// nothing, within their width, and each has its name in its tooltip; the title has one pair of
// parentheses at most (the built-in platform's); the time axis counts microseconds.
TEST_P(OnPlatform, TimelineLabelsTitleAndAxisAreWhole) {
    const socsim::BootView& view = Boot(GetParam()).view;
    const Svg svg(socsim::BootPictureSvg(view));
    EXPECT_EQ(svg.Count("//s:text[contains(., '\u2026')]"), 0u) << "a label cut short";
    // Joins the lines of the key into one string. The separator is added after each line, so the
    // last name of a line is also followed by ';' and the search for name + ";" further down can
    // find it.
    const std::string key = [&] {
        std::string k;
        for (const std::string& line : svg.All("//s:text[@class='step-key']")) {
            k += line + ";  ";
        }
        return k;
    }();
    size_t shown = 0;
    for (const char* cls : {"run", "step", "wait"}) {
        const std::string span = std::string("//s:g[@class='") + cls + "']";
        const auto names = svg.All(span + "/@data-name");
        const auto rects = svg.Elements(span + "/s:rect");
        // Names and rectangles are paired by index, which only works while each span has exactly
        // one rectangle directly below it.
        ASSERT_EQ(rects.size(), names.size()) << cls;
        for (size_t i = 0; i < names.size(); ++i) {
            // XPath positions start at 1, hence i + 1, and they count among siblings. The spans of
            // one class must therefore share a parent; otherwise "[2]" could be empty and the
            // at(0) below would throw.
            const std::string one = span + "[" + std::to_string(i + 1) + "]";
            const std::string& name = names[i];
            EXPECT_NE(svg.All(one + "/s:title").at(0).find(name), std::string::npos) << name;
            const auto text = svg.Elements(one + "/s:text");
            // A span may go unlabelled; its name in the tooltip has already been checked at this
            // point.
            if (text.empty()) {
                continue;
            }
            ++shown;
            const std::string& shownText = text[0].at("#text");
            if (shownText != name) {
                ASSERT_EQ(std::string(cls), "step") << "\"" << shownText << "\" for " << name;
                // rfind with position 0 tests for a prefix. The blank after the shown text makes
                // it the whole leading number, so a label "1" is not accepted for a step whose
                // name starts with "12 ".
                EXPECT_EQ(name.rfind(shownText + " ", 0), 0u) << shownText << " for " << name;
                EXPECT_NE(key.find(name + ";"), std::string::npos) << name << " not in " << key;
            }
            const Box b = TextBox(text[0]);
            const double x0 = std::stod(rects[i].at("x"));
            // Uses the estimated text width, so the label has to end at or before the right edge
            // of its rectangle.
            EXPECT_LE(b.x1, x0 + std::stod(rects[i].at("width"))) << shownText;
        }
    }
    // Counted over all three classes. It keeps the test from passing on a timeline that has
    // dropped its labels altogether.
    EXPECT_GE(shown, 6u);

    const std::string title = svg.All("//s:text[@id='title']").at(0);
    EXPECT_NE(title.find("host engine"), std::string::npos) << title;
    EXPECT_LE(std::count(title.begin(), title.end(), '('), 1) << title;
    const json timeline = socsim::TimelineJson(view);
    // Relies on the first event of the file being the one that names the process.
    const std::string process = timeline["traceEvents"][0]["args"]["name"];
    EXPECT_LE(std::count(process.begin(), process.end(), '('), 1) << process;

    EXPECT_EQ(svg.All("//s:text[@class='time-unit']"),
              std::vector<std::string>{"virtual time, \u00B5s"});
    const auto ticks = svg.All("//s:g[@class='time-axis']/s:text");
    ASSERT_GE(ticks.size(), 2u);
    std::vector<double> us;
    for (std::string t : ticks) {
        // Blanks inside a tick are removed first, since stod stops at them: "12 500" would read as
        // 12. Comparing the used length with the whole text then rejects anything after the
        // number, such as a unit.
        t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
        size_t used = 0;
        us.push_back(std::stod(t, &used));
        EXPECT_EQ(used, t.size()) << "a tick that is not a number of microseconds: " << t;
    }
    EXPECT_TRUE(std::is_sorted(us.begin(), us.end()));
    EXPECT_EQ(us.front(), 0);
    // The last tick is the end of the boot in microseconds. The tolerance leaves room for a label
    // rounded to two decimals, which is at most 0.005 off.
    EXPECT_NEAR(us.back(), double(view.virtualTimeNs) / 1000, 0.006);
}

TEST_P(OnPlatform, ReportAgainstItselfHasNoDifferences) {
    const Booted& b = Boot(GetParam());
    const socsim::BootDifferences d = socsim::DiffRecords(b.record, b.record);
    EXPECT_TRUE(d.equal());
    // Only the trace entry by entry and the sides' names are left out.
    ASSERT_EQ(d.notCompared.size(), 2u);
    EXPECT_NE(d.notCompared[0].find("the trace entry by entry"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pictures, OnPlatform,
                         ::testing::Values(std::string("default.toml"), kAltPlatform),
                         [](const auto& info) {
                             // Names are given explicitly because GoogleTest accepts only letters,
                             // digits and underscores in them, and the file names contain dots and
                             // dashes. Index 0 gets the first name and any other index the second,
                             // so a third platform needs a name of its own: duplicates are
                             // rejected.
                             return info.index == 0 ? std::string("Default")
                                                    : std::string("OtherMtrrsAndWindows");
                         });

TEST(Pictures, ReportNamesGuidsAndRunSpans) {
    const json& report = Boot("default.toml").report;
    const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}",
                          std::regex::icase);
    int guidHobs = 0;
    for (const json& h : report["hobs"]) {
        if (h["type_name"] == "GUID extension") {
            ++guidHobs;
            ASSERT_TRUE(h.contains("guid") && h.contains("name")) << h;
            // regex_match requires the whole string to be a GUID, so leading or trailing text
            // fails; either letter case is accepted.
            EXPECT_TRUE(std::regex_match(h["guid"].get<std::string>(), guid)) << h;
        } else {
            EXPECT_FALSE(h.contains("guid")) << h;
        }
    }
    EXPECT_EQ(guidHobs, 2);
    // The pre-memory run from the start to after its last progress code; the notification
    // inside the post-memory run, which starts when the pre-memory run has returned.
    const json& runs = report["runs"];
    // The order is fixed: 0 is the pre-memory run, 1 the post-memory run and 2 the notification.
    // Run 2 starts and ends within run 1, so the list is not a sequence of spans that follow each
    // other, and the boot's total time is the end of run 1, not of the last entry.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0]["start_ns"], 0);
    EXPECT_GT(runs[0]["end_ns"].get<uint64_t>(),
              report["progress_codes"].back()["time_ns"].get<uint64_t>());
    EXPECT_GE(runs[1]["start_ns"].get<uint64_t>(), runs[0]["end_ns"].get<uint64_t>());
    EXPECT_GT(runs[2]["start_ns"].get<uint64_t>(), runs[1]["start_ns"].get<uint64_t>());
    EXPECT_LE(runs[2]["end_ns"].get<uint64_t>(), runs[1]["end_ns"].get<uint64_t>());
    EXPECT_EQ(runs[1]["end_ns"], report["virtual_time_ns"]);
}

TEST(Pictures, RecordsWhoseSectionsTheViewsCannotUseAreRefusedByName) {
    const json report = Boot("default.toml").report;
    // The control: the untouched report has to be accepted, so that each refusal below is due to
    // the one change made to it.
    ASSERT_NO_THROW(socsim::ViewOfRecord(sim::ReadRecordJson(report.dump())));
    struct Case {
        std::function<void(json&)> spoil;
        std::string message;
    } cases[] = {
        {[](json& r) { r["sections"]["mtrr"]["end of boot"]["memory_map"][1]["base"] = 0; },
         "sections.mtrr.end of boot.memory_map[1]: expected a range that follows"},
        {[](json& r) { r["sections"]["mtrr"]["end of boot"]["memory_map"] = json::array(); },
         "sections.mtrr.end of boot.memory_map: expected ranges from address 0"},
        {[](json& r) { r["sections"]["mtrr"]["end of boot"]["slots"][0]["type"] = 6; },
         "sections.mtrr.end of boot.slots[0].type: expected a string"},
        {[](json& r) { r["sections"]["pm_timer"]["root_port_wait"].erase("to_ns"); },
         "sections.pm_timer.root_port_wait.to_ns: missing"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that the changes do not add up and the message belongs to
        // the current one.
        json spoilt = report;
        c.spoil(spoilt);
        try {
            socsim::ViewOfRecord(sim::ReadRecordJson(spoilt.dump()));
            // Reached only when nothing was thrown. Another exception type than ReportError is not
            // caught here and fails the test by itself.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const socsim::ReportError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// socsim diff as a program: its output and exit status.
using ProgramRun = testsupport::CommandResult;
// Standard error is merged into the output, so a message can be searched for wherever it was
// printed. It also means that a run whose output is parsed as JSON must print nothing else. The
// arguments go into the command line as they stand, so paths in them must not need quoting.
ProgramRun Socsim(const std::string& args) {
    return testsupport::RunCommand(std::string(SOCSIM_PATH) + " " + args + " 2>&1");
}

// In a folder of this program's own, removed when it ends.
std::string TempFile(const std::string& name, const std::string& text) {
    // Static, because the folder goes away with its object: a local one would take the file with
    // it on return. The callers share this folder, so each needs a file name of its own.
    static const testsupport::ScratchDir folder;
    return folder.Write(name, text);
}

std::string DefaultWith(const std::string& from, const std::string& to) {
    std::ifstream in(kPlatforms + "default.toml");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Replaces the first occurrence only, so the text searched for has to be specific enough. If
    // it is absent, the failure is recorded and replace() then throws for the position npos, which
    // ends the test instead of booting an unchanged platform.
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// The registers (device, space, address) the diff lists as different.
std::set<std::string> DifferentRegisters(const json& diff) {
    std::set<std::string> out;
    for (const json& d : diff["differences"]) {
        if (d["section"] == "registers") {
            out.insert(d["item"].get<std::string>());
        }
    }
    return out;
}

// Changes one policy value of the default platform and compares the set of differing registers for
// equality, so one register too many fails like one too few. The expected values show the field
// moving alone: setting 3 gives 3 << 27 = 0x18000000 and setting 1 gives 0x08000000; field 0x05
// gives 0x0542 and 0x09 gives 0x0942, with the low byte 0x42 unchanged.
TEST(Diff, OnePolicyValueShowsExactlyTheRegistersItReaches) {
    struct Case {
        std::string from, to;
        std::set<std::string> registers;
        std::map<std::string, std::pair<std::string, std::string>> values;
    } cases[] = {
        {"reg17080_setting = 3",
         "reg17080_setting = 1",
         {"fixed-registers-fed17000 mmio 0xFED17080"},
         {{"fixed-registers-fed17000 mmio 0xFED17080", {"0x18000000", "0x08000000"}}}},
        {"reg50_field8 = 0x05",
         "reg50_field8 = 0x09",
         {"host-bridge mmio 0xE0000050"},
         {{"host-bridge mmio 0xE0000050", {"0x0542", "0x0942"}}}},
    };
    const testsupport::ScratchDir dir;
    for (const Case& c : cases) {
        const std::string b = dir.Write("policy.toml", DefaultWith(c.from, c.to));
        const ProgramRun run = Socsim("diff --json " + kPlatforms + "default.toml " + b);
        // Status 1 means that the two sides were read and differ. Status 2, for bad input, would
        // leave no JSON to parse.
        ASSERT_EQ(run.status, 1) << run.output;
        const json diff = json::parse(run.output);
        EXPECT_FALSE(diff["equal"].get<bool>());
        EXPECT_EQ(DifferentRegisters(diff), c.registers) << c.to;
        for (const json& d : diff["differences"]) {
            if (d["section"] == "registers") {
                // at() throws for a register that the case does not list; the comparison of the
                // sets above has by then already named it.
                auto& [a, bv] = c.values.at(d["item"]);
                EXPECT_EQ(d["a"], a) << d;
                EXPECT_EQ(d["b"], bv) << d;
            }
            // Only the HOB that carries the policy, the registers and the models' sections that
            // show them change.
            const std::string section = d["section"];
            EXPECT_TRUE(section == "registers" || section == "HOBs" ||
                        section.rfind("sections.", 0) == 0)
                << d;
        }
    }
}

// The end-to-end runs below take the platform with the short root-port wait: a third of the
// default's trace entries to write and read.
const std::string kShortBoot = kPlatforms + "early-delay-start.toml";

TEST(Diff, EqualBootsExitZeroFromEveryKindOfSide) {
    const std::string platform = kShortBoot;
    const ProgramRun saved = Socsim("--json --trace " + platform);
    ASSERT_EQ(saved.status, 0);
    const testsupport::ScratchDir dir;
    const std::string savedFile = dir.Write("saved.json", saved.output);
    // The three pairs are two boots on the same engine, two boots on different engines, and a
    // saved report against a fresh boot. Each has to come out equal.
    for (const std::string& args :
         {platform + " " + platform, "--engine-b emulated " + platform + " " + platform,
          savedFile + " " + platform}) {
        const ProgramRun run = Socsim("diff " + args);
        EXPECT_EQ(run.status, 0) << args << "\n" << run.output;
        EXPECT_NE(run.output.find("no differences"), std::string::npos) << run.output;
    }
    // A saved report without its trace holds the final register values all the same.
    const std::string noTrace = dir.Write("notrace.json", Socsim("--json " + platform).output);
    const ProgramRun run = Socsim("diff " + noTrace + " " + platform);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("no differences"), std::string::npos) << run.output;
}

TEST(Diff, OtherMtrrStateShowsSlotsAndEffectiveTypes) {
    const ProgramRun run =
        Socsim("diff --json " + kPlatforms + "default.toml " + kPlatforms + kAltPlatform);
    ASSERT_EQ(run.status, 1) << run.output;
    const json diff = json::parse(run.output);
    std::map<std::string, std::pair<json, json>> types;
    std::set<std::string> sections;
    for (const json& d : diff["differences"]) {
        sections.insert(d["section"]);
        if (d["section"] == "effective types") {
            // Keyed by the printed address range, with the default platform's type first. A range
            // that is missing from the diff reads as a pair of nulls below, so the comparison
            // fails with a message instead of throwing.
            types[d["item"]] = {d["a"], d["b"]};
        }
    }
    EXPECT_TRUE(sections.count("MTRRs") && sections.count("registers") && sections.count("HOBs"));
    // The default's windows become UC there, the other's windows and its 4 KiB page elsewhere.
    EXPECT_EQ(types["0x7C000000-0x7DFFFFFF"], std::make_pair(json("UC"), json("WB")));
    EXPECT_EQ(types["0x20000000-0x202FFFFF"], std::make_pair(json("WB"), json("UC")));
    EXPECT_EQ(types["0x3FFFF000-0x3FFFFFFF"], std::make_pair(json("WB"), json("UC")));
    EXPECT_EQ(types["0xA0000-0xBFFFF"], std::make_pair(json("UC"), json("WC")));
}

TEST(Diff, WhatOneSideLacksIsListedWithNothingOnTheOther) {
    // Without window bases the notification stops before saving the buffer: no second debug
    // HOB, no pages.
    const Booted& a = Boot("default.toml");
    const Booted& b = Boot("debug-unit-windows-unplaced.toml");
    const socsim::BootDifferences d = socsim::DiffRecords(a.record, b.record);
    std::map<std::string, std::pair<std::string, std::string>> items;
    for (const socsim::Difference& x : d.differences) {
        // The section is part of the key since items of different sections could have the same
        // name. An empty string for a side means that it lacks the item.
        items[x.section + ": " + x.item] = {x.a, x.b};
    }
    EXPECT_EQ(items["HOBs: HOB 5 (GUID extension DebugUnitMemoryHob)"],
              std::make_pair(std::string("GUID extension DebugUnitMemoryHob"), std::string()));
    EXPECT_EQ(items["allocations: allocation 1"],
              std::make_pair(std::string("0x7E000000, 1 page(s), memory type 10"), std::string()));
    // Uses count() because operator[] would add the key it looks for and return an empty pair.
    EXPECT_EQ(items.count("entry status: post_memory"), 0u) << "equal statuses are not listed";
    const json j = socsim::DiffJson(d, "a", "b");
    bool sawNull = false;
    for (const json& x : j["differences"]) {
        // In the JSON form the lacking side has to be null, not an empty string.
        sawNull |= x["b"].is_null() && x["item"] == "allocation 1";
    }
    EXPECT_TRUE(sawNull);
}

// Each section of the record is compared: a change in one shows under that section.
TEST(Diff, EverySectionOfTheRecordIsCompared) {
    const sim::BootRecord& base = Boot("default.toml").record;
    struct Case {
        std::string section;
        std::function<void(sim::BootRecord&)> change;
    } cases[] = {
        {"verdict",
         [](sim::BootRecord& r) {
             r.outcome.stopped = sim::BootStop{"x", 1, "y"};
         }},
        {"entry status", [](sim::BootRecord& r) { r.outcome.postMemoryStatus.reset(); }},
        {"runs", [](sim::BootRecord& r) { r.runs[2].status = 0x8000000E; }},
        {"virtual time", [](sim::BootRecord& r) { r.virtualTimeNs += 1000; }},
        {"progress codes", [](sim::BootRecord& r) { r.progressCodes[0].value |= 0x10000; }},
        {"services", [](sim::BootRecord& r) { r.services[1].call.outcome = "injected fault"; }},
        {"HOBs", [](sim::BootRecord& r) { r.hobs[1].fields[0].value = "0x1"; }},
        {"allocations", [](sim::BootRecord& r) { r.allocations[0].pages = 2; }},
        {"registers", [](sim::BootRecord& r) { r.finalRegisters[3].value ^= 1; }},
        {"polls", [](sim::BootRecord& r) { r.polls[0].waitRanOut = "a wait"; }},
        {"unmapped memory",
         [](sim::BootRecord& r) {
             r.unmappedMemory.push_back({1, 2, 3});
         }},
        {"accesses per device", [](sim::BootRecord& r) { r.accessesPerDevice[0].reads += 1; }},
        {"sections.smbus",
         [](sim::BootRecord& r) {
             // The sections are a list, so the one to change is searched by key. If it were not
             // there, the copy would stay equal to the original and the check below would fail.
             for (sim::ReportSection& s : r.sections) {
                 if (s.key == "smbus") {
                     s.data = sim::ReportValue::Text("other");
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        sim::BootRecord changed = base;
        c.change(changed);
        const socsim::BootDifferences d = socsim::DiffRecords(base, changed);
        std::set<std::string> sections;
        for (const socsim::Difference& x : d.differences) {
            sections.insert(x.section);
        }
        EXPECT_TRUE(sections.count(c.section)) << c.section;
    }
    // Two boots whose GetHobList differs only in its result: a fault, and success with no list.
    const ProgramRun run =
        Socsim("diff --json " + kPlatforms + "scenarios/get-hob-list-fails.toml " + kPlatforms +
               "scenarios/get-hob-list-null.toml");
    ASSERT_EQ(run.status, 1) << run.output;
    bool serviceResult = false;
    const json diff = json::parse(run.output);
    for (const json& d : diff["differences"]) {
        // The section is tested first and && stops there for other differences. That matters
        // because a side may be null, and get<std::string>() throws on null. Both results have to
        // appear in the same difference, the fault on side A and the success on side B.
        serviceResult |= d["section"] == "services" &&
                         d["a"].get<std::string>().find("= 0x80000007") != std::string::npos &&
                         d["b"].get<std::string>().find("= 0x00000000") != std::string::npos;
    }
    EXPECT_TRUE(serviceResult) << run.output;
}

// The effective types of two memory maps of 600 000 ranges each are compared in one sweep.
TEST(Diff, LargeMemoryMapsAreComparedRangeByRange) {
    // Builds a record with nothing but an MTRR section: consecutive 4 KiB ranges of type WB,
    // except for the one at index oddType, which is UC. Comparing each range of one map with each
    // of the other would take 600 000 squared, or 3.6e11, steps.
    auto record = [](uint64_t oddType) {
        sim::BootRecord r;
        sim::ReportValue map = sim::ReportValue::List();
        for (uint64_t i = 0; i < 600000; ++i) {
            sim::ReportValue& range = map.Push(sim::ReportValue::Record());
            range.Add("base", sim::ReportValue::Dec(i * 0x1000));
            // The end is exclusive here, while the diff prints the last address. Range 7 runs from
            // 0x7000 to 0x8000 and is listed as 0x7000-0x7FFF; range 599999, or 0x927BF, is listed
            // as 0x927BF000-0x927BFFFF.
            range.Add("end", sim::ReportValue::Dec((i + 1) * 0x1000));
            range.Add("type", sim::ReportValue::Text(i == oddType ? "UC" : "WB"));
        }
        sim::ReportValue mtrr = sim::ReportValue::Record();
        mtrr.Add("end of boot", sim::ReportValue::Record()).Add("memory_map", std::move(map));
        r.sections.push_back({"mtrr", "MTRRs", std::move(mtrr)});
        return r;
    };
    const socsim::BootDifferences d = socsim::DiffRecords(record(7), record(599999));
    std::vector<std::string> ranges;
    for (const socsim::Difference& x : d.differences) {
        if (x.section == "effective types") {
            ranges.push_back(x.item + " " + x.a + "/" + x.b);
        }
    }
    EXPECT_EQ(ranges,
              (std::vector<std::string>{"0x7000-0x7FFF UC/WB", "0x927BF000-0x927BFFFF WB/UC"}));
}

TEST(Diff, BadInputExitsTwoWithTheReason) {
    const std::string platform = kPlatforms + "default.toml";
    const testsupport::ScratchDir dir;
    const std::string notReport = dir.Write("other.json", "{\"schema\": \"something/1\"}");
    // Eleven bytes that stop where the value should begin, so the parser's error is at byte 12,
    // the position the message below has to name.
    const std::string broken = dir.Write("broken.json", "{\"schema\": ");
    const std::string badPlatform = dir.Write("bad.toml", "[cpu]\nphys_addr_width = 7\n");
    // A report past the limit is refused before any of it is read (a sparse file: no disk).
    const std::string huge = dir.Write("huge.json", "{");
    // One byte more than 256 MiB, the smallest size over the limit. truncate only moves the end of
    // the file, so no data is written.
    ASSERT_EQ(truncate(huge.c_str(), (off_t(256) << 20) + 1), 0);
    struct Case {
        std::string args, message;
    } cases[] = {
        {platform, "B is required"},
        {"/dev/zero " + platform, "/dev/zero: expected a platform file or a saved JSON report"},
        {platform + " /nonexistent/x.toml", "/nonexistent/x.toml: cannot open the file"},
        {notReport + " " + platform, "schema: expected"},
        {huge + " " + platform, huge + ": expected a platform file or a saved JSON report (a "
                                       "regular file of at most 256 MiB)"},
        {broken + " " + platform, "A (" + broken + "): not JSON (at byte 12)"},
        {badPlatform + " " + platform, "phys_addr_width"},
        {"--engine-a emulated " + notReport + " " + platform, "its engine cannot be chosen"},
        {"--engine other " + platform + " " + platform, "other not in {host,emulated}"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = Socsim("diff " + c.args);
        // Refused input has a status of its own, so that a script does not mistake it for status
        // 1, two boots that differ.
        EXPECT_EQ(run.status, 2) << c.args << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.args << "\n" << run.output;
    }
}

TEST(Socsim, WritesBothFilesAndNamesThem) {
    const testsupport::ScratchDir dir;
    const std::string svg = dir.File("out.svg");
    const std::string timeline = dir.File("out.json");
    const ProgramRun run = Socsim("--svg " + svg + " --timeline " + timeline + " " + kShortBoot);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("memory map and boot timeline written to " + svg), std::string::npos);
    EXPECT_NE(run.output.find("Boot report:"), std::string::npos);
    std::ifstream s(svg), t(timeline);
    std::stringstream ss;
    ss << s.rdbuf();
    // The files are read back from disk and parsed, since the printed message alone does not show
    // that their content is complete.
    EXPECT_TRUE(Svg(ss.str()).wellFormed());
    EXPECT_TRUE(json::parse(t)["traceEvents"].is_array());
    const ProgramRun unwritable = Socsim("--svg /nonexistent/dir/x.svg");
    EXPECT_EQ(unwritable.status, 2);
    EXPECT_NE(
        unwritable.output.find(
            "cannot write /nonexistent/dir/x.svg: the directory /nonexistent/dir does not exist"),
        std::string::npos)
        << unwritable.output;
    // An option without its value is refused with the same status as an unusable path.
    EXPECT_EQ(Socsim("--svg").status, 2);
}

// The events of a timeline by category, and the name of each track.
struct TimelineEvents {
    std::map<std::string, std::vector<json>> byCat;
    std::map<int, std::string> threads;
};
// Splits the events as the shape test does but without checking their fields. Events of one
// category keep the order of the file, so the tests can index them. Metadata other than
// thread_name is dropped.
TimelineEvents EventsOf(const json& timeline) {
    TimelineEvents out;
    for (const json& e : timeline["traceEvents"]) {
        if (e["ph"] == "M") {
            if (e["name"] == "thread_name") {
                out.threads[e["tid"]] = e["args"]["name"];
            }
        } else {
            out.byCat[e["cat"]].push_back(e);
        }
    }
    return out;
}

// A poll of the timer with a RAM access among its reads and a pause after the last: the reads
// and the pauses between them are one slice, the rest stays.
TEST(Timeline, FoldsALoopPollingOneRegister) {
    socsim::BootView v;
    // Adds one access of width 4 that starts and ends at time t, in nanoseconds, with a count of
    // 1. Accesses are added in order of time.
    auto add = [&](const char* kind, uint64_t address, uint64_t value, uint64_t t,
                   const char* device) {
        socsim::AddAccess(v, {kind, 4, address, value, t, t, 1, device, ""});
    };
    add("io-read", 0x408, 10, 100, "pm-timer");
    add("pause", 0, 0, 110, "cpu");
    add("ram-read", 0x1000, 7, 115, "ram");
    add("io-read", 0x408, 11, 120, "pm-timer");
    add("pause", 0, 0, 130, "cpu");
    add("io-read", 0x408, 12, 140, "pm-timer");
    add("pause", 0, 0, 150, "cpu");
    add("mmio-write", 0xFED00000, 1, 160, "debug-unit");
    for (bool everyAccess : {false, true}) {
        TimelineEvents t = EventsOf(socsim::TimelineJson(v, everyAccess));
        std::vector<std::string> instants;
        for (const json& e : t.byCat["access"]) {
            instants.push_back(e["name"]);
        }
        // With each access asked for, none of these eight single accesses is folded, even though
        // three of them read the same register.
        if (everyAccess) {
            EXPECT_TRUE(t.byCat["poll"].empty());
            EXPECT_EQ(instants.size(), 8u);
            continue;
        }
        // The reads at 100, 120 and 140 ns and the pauses at 110 and 130 become one slice from 0.1
        // µs that lasts 0.04 µs. The pause at 150 comes after the last read and so stays outside,
        // as do the RAM read at 115 and the write at 160: eight accesses give one slice and three
        // instants.
        ASSERT_EQ(t.byCat["poll"].size(), 1u);
        const json& poll = t.byCat["poll"][0];
        EXPECT_EQ(t.threads[poll["tid"]], "device: pm-timer");
        EXPECT_EQ(poll["args"]["count"], 3);
        EXPECT_EQ(poll["args"]["pauses"], 2);
        EXPECT_EQ(poll["args"]["first_value"], "0xA");
        EXPECT_EQ(poll["args"]["last_value"], "0xC");
        EXPECT_DOUBLE_EQ(poll["ts"].get<double>(), 0.1);
        EXPECT_DOUBLE_EQ(poll["dur"].get<double>(), 0.04);
        EXPECT_EQ(instants, (std::vector<std::string>{"ram-read 0x1000", "pause 0x0",
                                                      "mmio-write 0xFED00000"}));
    }
}

// The default boot's root-port wait: 50 002 timer reads and 50 000 pauses in one slice, and a
// file far smaller than one event per access.
TEST(Timeline, DefaultBootFoldsTheTimerWait) {
    const Booted& b = Boot("default.toml");
    uint64_t timerReads = 0, pauses = 0;
    for (const sim::TraceEntry& e : b.session->board.platform->trace.entries) {
        // An entry stands for e.count reads when the loop was folded while recording, so the reads
        // are summed by count and not by number of entries.
        const bool timer = e.kind == sim::AccessKind::IoRead && e.address == 0x408;
        timerReads += timer ? e.count : 0;
        // The pauses between the timer's reads are folded into its entry as it is recorded.
        pauses += e.kind == sim::AccessKind::Pause ? e.count : timer ? e.Pauses() : 0;
    }
    // The numbers are fixed against the trace first. The slice is then compared with these same
    // sums, so a failure shows whether the boot or the folding has changed.
    ASSERT_EQ(timerReads, 50002u);
    ASSERT_EQ(pauses, 50000u);
    const json timeline = socsim::TimelineJson(b.view);
    TimelineEvents t = EventsOf(timeline);
    ASSERT_EQ(t.byCat["poll"].size(), 1u);
    const json& poll = t.byCat["poll"][0];
    EXPECT_EQ(t.threads[poll["tid"]], "device: pm-timer");
    EXPECT_EQ(poll["args"]["count"], timerReads);
    EXPECT_EQ(poll["args"]["pauses"], pauses);
    const json& wait = t.byCat["wait"].at(0);
    EXPECT_NEAR(poll["ts"].get<double>(), wait["ts"].get<double>(), 0.001);
    // The slice covers first to last read, while the wait is measured on its own, so the lengths
    // may differ by up to 1 µs; the starts have to agree within 1 ns.
    EXPECT_NEAR(poll["dur"].get<double>(), wait["dur"].get<double>(), 1.0);
    for (const json& e : t.byCat["access"]) {
        // No read of the timer and no pause may be left as an instant beside the slice, or it
        // would be drawn twice.
        EXPECT_NE(e["args"]["kind"], "pause") << e;
        EXPECT_NE(e["args"]["address"], "0x408") << e;
    }
    // The trace has 100 002 timer reads and pauses. With an event for each, the file would pass
    // this 1 MiB at as little as 11 bytes an event.
    EXPECT_LT(timeline.dump().size(), 1u << 20);
}

// A mailbox busy for five status reads: each command's five busy reads are one record of the
// trace and one entry of the JSON trace; the timeline folds them with the read that finds the
// command done into one slice, and with every access asked for keeps the run one slice. A
// saved report gives the same timeline as the boot.
TEST(Timeline, RunsStayOneSliceInEveryView) {
    std::string text = sim::DefaultPlatformText();
    const std::string at = "[ipc_mailbox]\n";
    // Inserted straight after the section header, so the key belongs to [ipc_mailbox] and not to
    // whichever section comes last.
    text.insert(text.find(at) + at.size(), "busy_reads = 5\n");
    const std::string platform = TempFile("busy-mailbox.toml", text);
    const ProgramRun saved = Socsim("--json --trace " + platform);
    ASSERT_EQ(saved.status, 0);
    const json report = json::parse(saved.output);
    size_t commands = 0;
    for (const json& e : report["trace"]) {
        // An entry without a "count" stands for a single access, hence the default of 1. Only the
        // folded runs of busy reads are counted, one per command that found the mailbox busy.
        if (e["kind"] == "mmio-read" && e["address"] == 0xFE042004u && e.value("count", 1) > 1) {
            EXPECT_EQ(e["count"], 5) << e;
            ++commands;
        }
    }
    // Without at least one such run, the comparison of slices with commands below would hold as 0
    // == 0.
    ASSERT_GE(commands, 1u);
    const testsupport::ScratchDir dir;
    const std::string file = dir / "busy.json";
    for (const bool everyAccess : {false, true}) {
        const ProgramRun run =
            Socsim("--timeline " + file + (everyAccess ? " --timeline-all " : " ") + platform);
        ASSERT_EQ(run.status, 0) << run.output;
        std::ifstream in(file);
        const json timeline = json::parse(in);
        TimelineEvents t = EventsOf(timeline);
        size_t slices = 0;
        for (const json& e : t.byCat["poll"]) {
            if (e["args"]["address"] == "0xFE042004") {
                // Folded, a slice has the five busy reads and the read that finds the command
                // done: count 6, last value 0x0. With each access asked for, the recorded run of
                // five stays one slice ending in 0x1, and the sixth read is no part of it.
                EXPECT_EQ(e["args"]["count"], everyAccess ? 5 : 6) << e;
                EXPECT_EQ(e["args"]["last_value"], everyAccess ? "0x1" : "0x0") << e;
                EXPECT_EQ(t.threads[e["tid"]], "device: ipc-mailbox") << e;
                ++slices;
            }
        }
        EXPECT_EQ(slices, commands) << everyAccess;
        if (!everyAccess) {
            EXPECT_EQ(timeline, socsim::TimelineJson(
                                    socsim::ViewOfRecord(sim::ReadRecordJson(saved.output))));
        }
    }
    const ProgramRun alone = Socsim("--timeline-all " + platform);
    // --timeline-all only changes how a timeline is written, so without --timeline it is refused
    // as bad usage instead of being ignored.
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.output.find("--timeline-all requires --timeline"), std::string::npos)
        << alone.output;
}

} // namespace
