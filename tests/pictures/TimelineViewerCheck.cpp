// Checks the page a trace viewer (speedscope) rendered from a boot's timeline: the viewer
// loaded the file, lists a profile per run and per track with a folded poll, each as long as
// its slices, and its table for the first profile, the pre-memory run, holds the run, every
// step and the wait, each with its own duration.
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "XPathStrings.h"

namespace {
using nlohmann::json;

struct SliceEvent {
    std::string name, cat;
    int tid;
    double durUs;
};

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    const size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// "100.05ms", "8.55µs", "200.00ns" (followed by a share, "(>99%)", in the tables) in
// microseconds; negative when it is no duration.
double DurationUs(const std::string& text) {
    const char* s = text.c_str();
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (end == s) {
        return -1;
    }
    const std::string unit(end);
    struct Unit {
        const char* name;
        double us;
    } units[] = {{"ns", 1e-3}, {"\xC2\xB5s", 1}, {"ms", 1e3}, {"s", 1e6}};
    for (const Unit& u : units) {
        if (unit.rfind(u.name, 0) == 0) {
            return v * u.us;
        }
    }
    return -1;
}

// Shown with two decimals in the unit the viewer picks: within a percent.
bool SameDuration(double shownUs, double expectedUs) {
    return shownUs >= 0 && std::fabs(shownUs - expectedUs) <= 0.01 * expectedUs + 0.01e-3;
}

// A frame is shown as the slice's name, then its arguments as JSON.
bool NamesSlice(const std::string& shown, const std::string& name) {
    return shown == name || shown.rfind(name + " {", 0) == 0;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: timeline_viewer_check TIMELINE.json PAGE.html\n");
        return 2;
    }
    json timeline;
    try {
        std::ifstream in(argv[1]);
        timeline = json::parse(in);
    } catch (const json::exception& e) {
        std::fprintf(stderr, "%s: not JSON: %s\n", argv[1], e.what());
        return 1;
    }
    std::map<int, std::string> threads;
    std::vector<SliceEvent> slices;
    for (const json& e : timeline.at("traceEvents")) {
        if (e.at("ph") == "M" && e.at("name") == "thread_name") {
            threads[e.at("tid")] = e.at("args").at("name");
        } else if (e.at("ph") == "X") {
            slices.push_back({e.at("name"), e.at("cat"), e.at("tid"), e.at("dur")});
        }
    }

    htmlDocPtr doc = htmlReadFile(argv[2], "UTF-8",
                                  HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    if (doc == nullptr) {
        std::fprintf(stderr, "%s: cannot parse the page\n", argv[2]);
        return 1;
    }
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    const auto title = XPathStrings(ctx, "//title");
    // The list of profiles, and the table of the profile shown.
    const auto profiles = XPathStrings(ctx, "//tr[@title]/@title");
    const auto profileWeights = XPathStrings(ctx, "//tr[@title]/td[3]");
    const auto frameTotals = XPathStrings(ctx, "//table/tr[count(td)=3]/td[1]");
    const auto frameNames = XPathStrings(ctx, "//table/tr[count(td)=3]/td[3]");
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);

    const std::string file = std::string(argv[1]).substr(std::string(argv[1]).rfind('/') + 1);
    if (title.empty() || title[0].find(file) == std::string::npos || profiles.empty() ||
        profiles.size() != profileWeights.size() || frameNames.size() != frameTotals.size()) {
        std::fprintf(stderr,
                     "%s: the viewer shows no profile of %s (title \"%s\", %zu profiles): it "
                     "did not load the timeline\n",
                     argv[2], file.c_str(), title.empty() ? "" : title[0].c_str(), profiles.size());
        return 1;
    }
    int failures = 0;
    auto profileOf = [&](int tid) -> long {
        const std::string tail = ", " + threads[tid] + " (tid " + std::to_string(tid) + ")";
        for (size_t i = 0; i < profiles.size(); ++i) {
            if (EndsWith(profiles[i], tail)) {
                return long(i);
            }
        }
        return -1;
    };
    // Each run, and each track that holds a folded poll, is a profile as long as its slices.
    std::map<int, double> listed;
    for (const SliceEvent& s : slices) {
        if (s.cat == "run" || s.cat == "poll") {
            listed[s.tid] += s.durUs;
        }
    }
    int preMemory = -1;
    for (const SliceEvent& s : slices) {
        if (s.cat == "run" && s.name == "pre-memory run") {
            preMemory = s.tid;
        }
    }
    for (const auto& [tid, durUs] : listed) {
        const long at = profileOf(tid);
        if (at < 0) {
            std::fprintf(stderr, "no profile for the track \"%s\" (tid %d)\n", threads[tid].c_str(),
                         tid);
            ++failures;
        } else if (!SameDuration(DurationUs(Trim(profileWeights[size_t(at)])), durUs)) {
            std::fprintf(stderr, "profile \"%s\": shown as %s, its slices last %.3f us\n",
                         threads[tid].c_str(), Trim(profileWeights[size_t(at)]).c_str(), durUs);
            ++failures;
        }
    }
    if (preMemory < 0 || profileOf(preMemory) != 0) {
        std::fprintf(stderr, "the first profile shown is %s, expected the pre-memory run\n",
                     profiles[0].c_str());
        return 1;
    }
    // The pre-memory run's table: the run, its steps and the wait.
    size_t checked = 0;
    std::map<std::string, int> kinds;
    for (const SliceEvent& s : slices) {
        if (s.tid != preMemory) {
            continue;
        }
        size_t row = 0;
        while (row < frameNames.size() && !NamesSlice(Trim(frameNames[row]), s.name)) {
            ++row;
        }
        if (row == frameNames.size()) {
            std::fprintf(stderr, "%s \"%s\": not in the viewer's table\n", s.cat.c_str(),
                         s.name.c_str());
            ++failures;
        } else if (!SameDuration(DurationUs(Trim(frameTotals[row])), s.durUs)) {
            std::fprintf(stderr, "%s \"%s\": shown as %s, it lasts %.3f us\n", s.cat.c_str(),
                         s.name.c_str(), Trim(frameTotals[row]).c_str(), s.durUs);
            ++failures;
        }
        ++checked;
        ++kinds[s.cat];
    }
    if (kinds["run"] != 1 || kinds["step"] == 0 || kinds["wait"] == 0) {
        std::fprintf(stderr, "%s: the pre-memory run's track lacks its run, steps or wait\n",
                     argv[1]);
        ++failures;
    }
    if (failures == 0) {
        std::printf("%s: %zu profiles; the pre-memory run's %zu slices (run, steps, wait) shown "
                    "with their durations\n",
                    argv[2], profiles.size(), checked);
    }
    return failures == 0 ? 0 : 1;
}
