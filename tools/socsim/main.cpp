// socsim: boots a simulated platform with the module and reports what it did to the hardware.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "sim/EmulatedEngine.h"
#include "sim/Report.h"
#include "tools/socsim/BootDiff.h"
#include "tools/socsim/BootPicture.h"
#include "tools/socsim/BootRun.h"
#include "tools/socsim/ReportView.h"
#include "tools/socsim/TimelineFile.h"

namespace {
void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: socsim [--engine host|emulated] [--trace] [--json] [--svg FILE]\n"
                 "              [--timeline FILE] [PLATFORM.toml]\n"
                 "       socsim diff [--json] [--engine E] [--engine-a E] [--engine-b E] A B\n"
                 "  Boots the platform described in the file (the built-in default platform\n"
                 "  when none is given) and prints the boot report.\n"
                 "  --engine    host: the module linked into socsim (default); emulated: the\n"
                 "              32-bit image run under a CPU emulator\n"
                 "  --trace     print every recorded access after the report\n"
                 "  --json      print the report as JSON (see docs/report-schema.md)\n"
                 "  --svg       write the memory map and the boot timeline as an SVG picture\n"
                 "  --timeline  write the boot as a trace-event JSON file for a trace viewer\n"
                 "  diff        compares two boots, each a platform file or a saved JSON report\n"
                 "              (socsim --json --trace), and prints only what differs; exit\n"
                 "              status 0 when equal, 1 when different, 2 for bad input;\n"
                 "              --engine-a/-b choose the engine of one side\n");
}

bool IsEngine(const std::string& e) {
    return e == "host" || e == "emulated";
}

bool WriteFile(const std::string& path, const std::string& text, const char* what) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "socsim: %s: cannot write the %s\n", path.c_str(), what);
        return false;
    }
    return true;
}

// One side of a diff: a saved JSON report, or a platform file booted on an engine. Every
// side's file is read before any is booted, so that a missing one fails at once.
struct DiffSide {
    std::string path, text, engine, description;
    bool engineChosen = false;
    bool savedReport = false;
    nlohmann::json report;
    socsim::BootView view;
};

bool ReadSide(DiffSide& side) {
    std::ifstream in(side.path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "socsim diff: %s: cannot open the file\n", side.path.c_str());
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    side.text = ss.str();
    const size_t first = side.text.find_first_not_of(" \t\r\n");
    side.savedReport = first != std::string::npos && side.text[first] == '{';
    if (side.savedReport && side.engineChosen) {
        std::fprintf(stderr,
                     "socsim diff: %s: a saved report was booted already; its engine cannot "
                     "be chosen\n",
                     side.path.c_str());
        return false;
    }
    return true;
}

bool LoadSide(DiffSide& side) {
    if (side.savedReport) {
        try {
            side.report = nlohmann::json::parse(side.text);
            side.text.clear();
            side.view = socsim::ReadBootView(side.report);
        } catch (const nlohmann::json::exception& e) {
            std::fprintf(stderr, "socsim diff: %s: not a JSON report: %s\n", side.path.c_str(),
                         e.what());
            return false;
        } catch (const socsim::ReportError& e) {
            std::fprintf(stderr, "socsim diff: %s: %s\n", side.path.c_str(), e.what());
            return false;
        }
        side.description = side.path + " (saved report of " + side.view.platform + ", " +
                           side.view.engine + " engine)";
        return true;
    }
    try {
        auto session = socsim::BootPlatform(side.path, side.engine);
        socsim::BootReportAndView booted = socsim::ViewOfBoot(*session);
        side.report = std::move(booted.report);
        side.view = std::move(booted.view);
    } catch (const socsim::BootInputError& e) {
        std::fprintf(stderr, "socsim diff: %s\n", e.what());
        return false;
    } catch (const sim::EmulationError& e) {
        std::fprintf(stderr, "socsim diff: %s: %s\n", side.path.c_str(), e.what());
        return false;
    }
    side.description = side.path + " (" + side.engine + " engine)";
    return true;
}

int DiffMain(int argc, char** argv) {
    bool json = false;
    DiffSide side[2];
    side[0].engine = side[1].engine = "host";
    std::vector<std::string> paths;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--engine" || a == "--engine-a" || a == "--engine-b") {
            if (i + 1 >= argc || !IsEngine(argv[i + 1])) {
                std::fprintf(stderr, "socsim diff: %s: expected host or emulated\n", a.c_str());
                return 2;
            }
            const std::string e = argv[++i];
            for (int n = 0; n < 2; ++n) {
                if (a == "--engine" || a == (n == 0 ? "--engine-a" : "--engine-b")) {
                    side[n].engine = e;
                    side[n].engineChosen = a != "--engine";
                }
            }
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "socsim diff: unknown option '%s'\n", a.c_str());
            return 2;
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 2) {
        std::fprintf(stderr, "socsim diff: expected two boots, A and B (platform files or saved "
                             "JSON reports)\n");
        return 2;
    }
    for (int n = 0; n < 2; ++n) {
        side[n].path = paths[size_t(n)];
        if (!ReadSide(side[n])) {
            return 2;
        }
    }
    for (int n = 0; n < 2; ++n) {
        if (!LoadSide(side[n])) {
            return 2;
        }
    }
    try {
        const socsim::BootDifferences d =
            socsim::DiffReports(side[0].report, side[0].view, side[1].report, side[1].view);
        if (json) {
            std::cout << socsim::DiffJson(d, side[0].description, side[1].description).dump(2)
                      << "\n";
        } else {
            std::cout << socsim::DiffText(d, side[0].description, side[1].description);
        }
        return d.differences.empty() ? 0 : 1;
    } catch (const socsim::ReportError& e) {
        std::fprintf(stderr, "socsim diff: %s\n", e.what());
        return 2;
    }
}
} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "diff") {
        return DiffMain(argc - 2, argv + 2);
    }
    bool trace = false, json = false;
    std::string file, engineName = "host", svgFile, timelineFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--trace") {
            trace = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--engine" && i + 1 < argc && IsEngine(argv[i + 1])) {
            engineName = argv[++i];
        } else if (a == "--svg" || a == "--timeline") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "socsim: %s: expected the file to write\n", a.c_str());
                return 2;
            }
            (a == "--svg" ? svgFile : timelineFile) = argv[++i];
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "socsim: unknown option '%s'\n", a.c_str());
            Usage(stderr);
            return 2;
        } else if (file.empty()) {
            file = a;
        } else {
            std::fprintf(stderr, "socsim: only one platform file may be given\n");
            return 2;
        }
    }

    std::unique_ptr<socsim::BootSession> session;
    try {
        session = socsim::BootPlatform(file, engineName);
    } catch (const socsim::BootInputError& e) {
        std::fprintf(stderr, "socsim: %s\n", e.what());
        return 2;
    } catch (const sim::EmulationError& e) {
        std::fprintf(stderr, "socsim: %s\n", e.what());
        return 1;
    }
    sim::Board& board = session->board;
    const sim::Engine& engine = *session->engine;
    if (json) {
        const nlohmann::json j = trace ? socsim::FullJsonReport(*session)
                                       : sim::JsonReport(board, engine, session->outcome);
        std::cout << j.dump(2) << "\n";
    } else {
        std::cout << sim::TextReport(board, engine, session->outcome);
        if (trace) {
            std::cout << "\nTrace\n";
            for (auto& e : board.platform->trace.entries) {
                std::cout << "  " << sim::FormatEntry(e) << "\n";
            }
        }
    }
    if (!svgFile.empty() || !timelineFile.empty()) {
        const socsim::BootView view = socsim::ViewOfBoot(*session).view;
        std::cout.flush();
        if (!svgFile.empty()) {
            if (!WriteFile(svgFile, socsim::BootPictureSvg(view), "SVG picture")) {
                return 2;
            }
            std::fprintf(stderr, "socsim: memory map and boot timeline written to %s\n",
                         svgFile.c_str());
        }
        if (!timelineFile.empty()) {
            if (!WriteFile(timelineFile, socsim::TimelineJson(view).dump() + "\n",
                           "timeline file")) {
                return 2;
            }
            std::fprintf(stderr, "socsim: boot timeline (trace-event JSON) written to %s\n",
                         timelineFile.c_str());
        }
    }
    return 0;
}
