// socsim: boots a simulated platform with the module and reports what it did to the hardware.
//
// Exit status: 0 the boot ran to its end (whatever the module returned: the report says it);
// 1 the boot could not be completed (the run was stopped: a hang, an emulator fault);
// 2 bad usage or a bad platform file (nothing was run).
// socsim diff: 0 the two boots are equal, 1 they differ, 2 bad usage or bad input.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "hostio/ReadRegularFile.h"
#include "sim/EmulatedEngine.h"
#include "sim/Report.h"
#include "tools/socsim/BootDiff.h"
#include "tools/socsim/BootPicture.h"
#include "tools/socsim/BootRun.h"
#include "tools/socsim/ReportView.h"
#include "tools/socsim/TimelineFile.h"

namespace {

constexpr int ExitBootStopped = 1;
constexpr int ExitUsage = 2;
constexpr int ExitDifferent = 1;

struct Options {
    std::string file; // empty: the built-in default platform
    std::string engine = "host";
    std::string image; // a built image for the emulated engine, if named
    bool trace = false;
    bool traceAll = false;
    bool json = false;
    std::string svg;      // where to write the picture, if anywhere
    std::string timeline; // where to write the trace-event file, if anywhere
};

// Every option in one place, so new ones are one line each.
void AddOptions(CLI::App& app, Options& o) {
    app.add_option("platform", o.file,
                   "Platform file (TOML, docs/platform-file.md); the built-in default "
                   "platform when none is given")
        ->type_name("PLATFORM.toml");
    app.add_option("--engine", o.engine,
                   "host: the module linked into socsim; emulated: the 32-bit image under a CPU "
                   "emulator")
        ->check(CLI::IsMember({"host", "emulated"}))
        ->capture_default_str();
    app.add_option("--image", o.image,
                   "Run this built 32-bit image (PE32) on the emulated engine in place of the one "
                   "socsim was built with, e.g. build/release/image/planners/"
                   "SocInitPeim-exact.efi; implies --engine emulated")
        ->type_name("FILE");
    app.add_flag("--trace", o.trace,
                 "Print the recorded accesses after the report; a loop polling one register "
                 "reads as one line");
    app.add_flag("--trace-all", o.traceAll,
                 "The same with every access on its own line (the JSON trace keeps runs whole)");
    app.add_flag("--json", o.json, "Print the report as JSON (docs/report-schema.md)");
    app.add_option("--svg", o.svg,
                   "Also write the memory map and the boot timeline as an SVG picture")
        ->type_name("FILE");
    app.add_option("--timeline", o.timeline,
                   "Also write the boot as a trace-event JSON file for a trace viewer")
        ->type_name("FILE");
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
    std::string path, text, engine = "host", description;
    bool savedReport = false;
    nlohmann::json report;
    socsim::BootView view;
};

// A saved report with its trace is some 20 MiB; far more is not one.
constexpr uintmax_t MaxSavedReportBytes = uintmax_t(1) << 30;

bool ReadSide(DiffSide& side, bool engineChosen) {
    hostio::FileRead r = hostio::ReadRegularFile(side.path, MaxSavedReportBytes);
    if (r.failure == hostio::ReadFailure::NotRegular ||
        r.failure == hostio::ReadFailure::TooLarge) {
        std::fprintf(stderr,
                     "socsim diff: %s: expected a platform file or a saved JSON report (a "
                     "regular file of at most 1 GiB)\n",
                     side.path.c_str());
        return false;
    }
    if (r.failure != hostio::ReadFailure::None) {
        std::fprintf(stderr, "socsim diff: %s: cannot open the file\n", side.path.c_str());
        return false;
    }
    side.text.assign(r.bytes.begin(), r.bytes.end());
    const size_t first = side.text.find_first_not_of(" \t\r\n");
    side.savedReport = first != std::string::npos && side.text[first] == '{';
    if (side.savedReport && engineChosen) {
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
    } catch (const std::exception& e) {
        // A boot stopped (a hang, a fault of the image) or a board that cannot be built.
        std::fprintf(stderr, "socsim diff: %s: %s\n", side.path.c_str(), e.what());
        return false;
    }
    side.description = side.path + " (" + side.engine + " engine)";
    return true;
}

int DiffMain(int argc, char** argv) {
    CLI::App app{"Compares two boots, each a platform file or a JSON report saved with "
                 "socsim --json --trace, and prints only what differs.\n"
                 "Exit status: 0 equal; 1 different; 2 bad usage or bad input."};
    app.name("socsim diff");
    bool json = false;
    std::string engine = "host", engineA, engineB;
    DiffSide side[2];
    app.add_option("A", side[0].path, "The first boot")->required()->type_name("FILE");
    app.add_option("B", side[1].path, "The second boot")->required()->type_name("FILE");
    app.add_flag("--json", json, "Print the differences as JSON");
    const auto engines = CLI::IsMember({"host", "emulated"});
    app.add_option("--engine", engine, "Engine of both platform files")
        ->check(engines)
        ->capture_default_str();
    app.add_option("--engine-a", engineA, "Engine of A alone")->check(engines);
    app.add_option("--engine-b", engineB, "Engine of B alone")->check(engines);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "socsim diff: %s\nRun with --help for more information.\n", e.what());
        return ExitUsage;
    }
    side[0].engine = engineA.empty() ? engine : engineA;
    side[1].engine = engineB.empty() ? engine : engineB;
    for (int n = 0; n < 2; ++n) {
        if (!ReadSide(side[n], !(n == 0 ? engineA : engineB).empty())) {
            return ExitUsage;
        }
    }
    for (DiffSide& s : side) {
        if (!LoadSide(s)) {
            return ExitUsage;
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
        return d.differences.empty() ? 0 : ExitDifferent;
    } catch (const socsim::ReportError& e) {
        std::fprintf(stderr, "socsim diff: %s\n", e.what());
        return ExitUsage;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "diff") {
        return DiffMain(argc - 1, argv + 1);
    }
    CLI::App app{"Boots the platform described in a platform file with the module and prints "
                 "the boot report.\n"
                 "socsim diff A B compares two boots (socsim diff --help).\n"
                 "Exit status: 0 the boot ran to its end; 1 the boot was stopped (a hang, an "
                 "emulator fault); 2 bad usage or a bad platform file (nothing runs)."};
    app.name("socsim");
    Options o;
    AddOptions(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "socsim: %s\nRun with --help for more information.\n", e.what());
        return ExitUsage;
    }

    std::unique_ptr<socsim::BootSession> session;
    try {
        if (!o.image.empty() && app.count("--engine") == 0) {
            o.engine = "emulated";
        }
        session = socsim::BootPlatform(o.file, o.engine, o.image);
    } catch (const socsim::BootInputError& e) {
        std::fprintf(stderr, "socsim: %s\n", e.what());
        return ExitUsage;
    } catch (const sim::BootError& e) {
        // A hang (with where it was) or a fault of the image.
        std::fprintf(stderr, "socsim: %s\n", e.what());
        return ExitBootStopped;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socsim: the simulation failed: %s\n", e.what());
        return ExitBootStopped;
    }
    sim::Board& board = session->board;
    const sim::Engine& engine = *session->engine;
    const bool trace = o.trace || o.traceAll;
    try {
        if (o.json) {
            const nlohmann::json j = trace ? socsim::FullJsonReport(*session)
                                           : sim::JsonReport(board, engine, session->outcome);
            std::cout << j.dump(2) << "\n";
        } else {
            std::cout << sim::TextReport(board, engine, session->outcome);
            if (trace) {
                std::cout << "\nTrace\n";
                sim::FormatTrace(board.platform->trace.entries, o.traceAll,
                                 [](const std::string& l) { std::cout << "  " << l << "\n"; });
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socsim: the report failed: %s\n", e.what());
        return ExitBootStopped;
    }
    if (!o.svg.empty() || !o.timeline.empty()) {
        const socsim::BootView view = socsim::ViewOfBoot(*session).view;
        std::cout.flush();
        if (!o.svg.empty()) {
            if (!WriteFile(o.svg, socsim::BootPictureSvg(view), "SVG picture")) {
                return ExitUsage;
            }
            std::fprintf(stderr, "socsim: memory map and boot timeline written to %s\n",
                         o.svg.c_str());
        }
        if (!o.timeline.empty()) {
            if (!WriteFile(o.timeline, socsim::TimelineJson(view).dump() + "\n", "timeline file")) {
                return ExitUsage;
            }
            std::fprintf(stderr, "socsim: boot timeline (trace-event JSON) written to %s\n",
                         o.timeline.c_str());
        }
    }
    return 0;
}
