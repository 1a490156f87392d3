// socsim: boots a simulated platform with the module and reports what it did to the hardware.
//
// Exit status: 0 the boot ran to its end (whatever the module returned: the report says it);
// 1 the boot could not be completed (the run was stopped: a hang, an emulator fault), or its
// report or an output could not be written after it ran;
// 2 bad usage, a bad platform file or image, or an output that cannot be written (nothing was
// run: every input and output is checked before the boot).
// socsim diff: 0 the two boots are equal, 1 they differ, 2 bad usage or bad input (or the
// differences could not be written).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hostio/OutputFile.h"
#include "hostio/ReadRegularFile.h"
#include "sim/BootProgress.h"
#include "sim/EmulatedEngine.h"
#include "sim/RecordJson.h"
#include "sim/Report.h"
#include "tools/socsim/BootDiff.h"
#include "tools/socsim/BootPicture.h"
#include "tools/socsim/BootRun.h"
#include "tools/socsim/JsonText.h"
#include "tools/socsim/ReportView.h"
#include "tools/socsim/Sweep.h"
#include "tools/socsim/TimelineFile.h"

namespace {

constexpr int ExitBootStopped = 1;
constexpr int ExitFailedAfterBoot = 1;
constexpr int ExitUsage = 2;
constexpr int ExitDifferent = 1;

struct Options {
    std::string file; // empty: the built-in default platform
    std::string engine = "host";
    std::string image; // a built image for the emulated engine, if named
    bool trace = false;
    bool traceAll = false;
    bool json = false;
    bool quiet = false;   // no progress line during a long boot
    std::string svg;      // where to write the picture, if anywhere
    std::string timeline; // where to write the trace-event file, if anywhere
    bool timelineAll = false;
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
                 "The same with every access on its own line (the JSON trace keeps runs whole; a "
                 "poll with pauses, folded as it was recorded, stays one line)");
    app.add_flag("--json", o.json, "Print the report as JSON (docs/report-schema.md)");
    app.add_flag("--quiet", o.quiet,
                 "No progress line on stderr while a boot runs longer than 2 s (shown only on a "
                 "terminal)");
    app.add_option("--svg", o.svg,
                   "Also write the memory map and the boot timeline as an SVG picture")
        ->type_name("FILE");
    CLI::Option* timeline =
        app.add_option("--timeline", o.timeline,
                       "Also write the boot as a trace-event JSON file for a trace viewer; a "
                       "loop polling one register is one slice with its count")
            ->type_name("FILE");
    app.add_flag("--timeline-all", o.timelineAll,
                 "The timeline with every access its own event (a run of identical accesses "
                 "stays one slice, as in the JSON trace)")
        ->needs(timeline);
}

// The outputs named, checked before the boot runs: each a file name that can be written, none
// of them the platform file, the image or the other output (a link to one included).
bool OutputsUsable(const CLI::App& app, const Options& o) {
    std::vector<hostio::NamedPath> outputs, inputs;
    if (app.count("--svg") != 0) {
        outputs.push_back({"--svg", o.svg});
    }
    if (app.count("--timeline") != 0) {
        outputs.push_back({"--timeline", o.timeline});
    }
    if (!o.file.empty()) {
        inputs.push_back({"the platform file", o.file});
    }
    if (o.engine == "emulated") {
        inputs.push_back(
            {"the image", o.image.empty() ? sim::EmulatedEngine::DefaultImagePath() : o.image});
    }
    try {
        hostio::CheckOutputs(outputs, inputs);
    } catch (const hostio::OutputError& e) {
        std::fprintf(stderr, "socsim: %s\n", e.what());
        return false;
    }
    return true;
}

bool WriteOutput(const std::string& path, const std::string& text) {
    try {
        hostio::WriteFileAtomically(path, text);
    } catch (const hostio::OutputError& e) {
        std::fprintf(stderr, "socsim: %s\n", e.what());
        return false;
    }
    return true;
}

// A report that did not reach its reader (a full disk behind a redirection) is a failure.
bool ReportWritten(const char* tool) {
    if (std::cout.flush()) {
        return true;
    }
    std::fprintf(stderr, "%s: cannot write the report to the standard output\n", tool);
    return false;
}

// One side of a diff: a saved JSON report, or a platform file booted on an engine. Every
// side's file is read before any is booted, so that a missing one fails at once.
struct DiffSide {
    std::string path, engine = "host", description;
    char letter = 'A';
    std::vector<uint8_t> bytes;
    bool savedReport = false;
    sim::BootRecord record;
    std::unique_ptr<socsim::BootSession> session; // a platform file prepared, until booted
};

bool ReadSide(DiffSide& side, bool engineChosen) {
    hostio::FileRead r = hostio::ReadRegularFile(side.path, sim::RecordLimits::Bytes);
    if (r.failure == hostio::ReadFailure::NotRegular ||
        r.failure == hostio::ReadFailure::TooLarge) {
        std::fprintf(stderr,
                     "socsim diff: %s: expected a platform file or a saved JSON report (a "
                     "regular file of at most %llu MiB)\n",
                     side.path.c_str(), (unsigned long long)(sim::RecordLimits::Bytes >> 20));
        return false;
    }
    if (r.failure != hostio::ReadFailure::None) {
        std::fprintf(stderr, "socsim diff: %s: cannot open the file\n", side.path.c_str());
        return false;
    }
    side.bytes = std::move(r.bytes);
    size_t first = 0;
    while (first < side.bytes.size() && std::strchr(" \t\r\n", side.bytes[first]) != nullptr &&
           side.bytes[first] != 0) {
        ++first;
    }
    side.savedReport = first < side.bytes.size() && side.bytes[first] == '{';
    if (side.savedReport && engineChosen) {
        std::fprintf(stderr,
                     "socsim diff: %s: a saved report was booted already; its engine cannot "
                     "be chosen\n",
                     side.path.c_str());
        return false;
    }
    return true;
}

// A saved report is read whole; a platform file is read and its board and engine built, so
// that every input of both sides is checked before either is booted.
bool PrepareSide(DiffSide& side) {
    if (side.savedReport) {
        try {
            // The diff compares what the record holds beside the trace; the trace's entries
            // are checked and passed over.
            side.record = sim::ReadRecordJson(
                std::string_view(reinterpret_cast<const char*>(side.bytes.data()),
                                 side.bytes.size()),
                sim::ReadOptions{false});
        } catch (const sim::RecordError& e) {
            std::fprintf(stderr, "socsim diff: %c (%s): %s\n", side.letter, side.path.c_str(),
                         e.what());
            return false;
        }
        std::vector<uint8_t>().swap(side.bytes);
        side.description = side.path + " (saved report of " + side.record.platform + ", " +
                           side.record.engine + " engine)";
        return true;
    }
    try {
        side.session = socsim::PrepareBoot(side.path, side.engine);
    } catch (const socsim::BootInputError& e) {
        std::fprintf(stderr, "socsim diff: %c: %s\n", side.letter, e.what());
        return false;
    }
    side.description = side.path + " (" + side.engine + " engine)";
    return true;
}

bool BootSide(DiffSide& side) {
    if (!side.session) {
        return true;
    }
    // A boot that is stopped is compared as it was recorded: its verdict says where it stopped.
    try {
        socsim::RunPreparedBoot(*side.session);
        side.record = socsim::RecordOfBoot(*side.session);
        std::vector<sim::TraceEntry>().swap(side.record.trace);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socsim diff: %c (%s): the simulation failed: %s\n", side.letter,
                     side.path.c_str(), e.what());
        return false;
    }
    side.session.reset();
    return true;
}

int DiffMain(int argc, char** argv) {
    CLI::App app{"Compares two boots, each a platform file or a JSON report saved with "
                 "socsim --json --trace, and prints only what differs.\n"
                 "Exit status: 0 equal; 1 different; 2 bad usage or bad input (or the differences "
                 "could not be written)."};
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
    side[1].letter = 'B';
    for (int n = 0; n < 2; ++n) {
        if (!ReadSide(side[n], !(n == 0 ? engineA : engineB).empty())) {
            return ExitUsage;
        }
    }
    for (DiffSide& s : side) {
        if (!PrepareSide(s)) {
            return ExitUsage;
        }
    }
    for (DiffSide& s : side) {
        if (!BootSide(s)) {
            return ExitUsage;
        }
    }
    try {
        const socsim::BootDifferences d = socsim::DiffRecords(
            side[0].record, side[1].record, "A (" + side[0].path + ")", "B (" + side[1].path + ")");
        if (json) {
            std::cout << socsim::JsonText(
                             socsim::DiffJson(d, side[0].description, side[1].description), 2)
                      << "\n";
        } else {
            std::cout << socsim::DiffText(d, side[0].description, side[1].description);
        }
        if (!ReportWritten("socsim diff")) {
            return ExitUsage;
        }
        return d.equal() ? 0 : ExitDifferent;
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
    if (argc >= 2 && std::string(argv[1]) == "sweep") {
        return socsim::sweep::SweepMain(argc - 1, argv + 1);
    }
    CLI::App app{"Boots the platform described in a platform file with the module and prints "
                 "the boot report.\n"
                 "socsim diff A B compares two boots (socsim diff --help).\n"
                 "socsim sweep boots every single fault at every place (socsim sweep --help).\n"
                 "Exit status: 0 the boot ran to its end; 1 the boot was stopped (a hang, an "
                 "emulator fault), or its report or an output could not be written after it; 2 "
                 "bad usage, a bad platform file or image, or an output that cannot be written "
                 "(nothing runs)."};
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

    if (!o.image.empty() && app.count("--engine") == 0) {
        o.engine = "emulated";
    }
    if (!OutputsUsable(app, o)) {
        return ExitUsage;
    }
    std::unique_ptr<socsim::BootSession> session;
    try {
        const sim::ProgressLine progress(!o.quiet);
        session = socsim::BootPlatform(o.file, o.engine, o.image);
    } catch (const socsim::BootInputError& e) {
        std::fprintf(stderr, "socsim: %s\n", e.what());
        return ExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socsim: the simulation failed: %s\n", e.what());
        return ExitBootStopped;
    }
    // The record of the boot, built once: the report, the picture and the timeline are views.
    const sim::BootRecord record = socsim::RecordOfBoot(*session);
    const bool trace = o.trace || o.traceAll;
    try {
        if (o.json) {
            std::cout << sim::RecordJson(record, trace);
        } else {
            std::cout << sim::RenderText(record);
            if (trace) {
                std::cout << "\nTrace\n";
                sim::FormatTrace(record.trace, o.traceAll,
                                 [](const std::string& l) { std::cout << "  " << l << "\n"; });
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socsim: the report failed: %s\n", e.what());
        return ExitBootStopped;
    }
    if (!ReportWritten("socsim")) {
        return ExitFailedAfterBoot;
    }
    if (!o.svg.empty() || !o.timeline.empty()) {
        const socsim::BootView view = socsim::ViewOfRecord(record);
        if (!o.svg.empty()) {
            if (!WriteOutput(o.svg, socsim::BootPictureSvg(view))) {
                return ExitFailedAfterBoot;
            }
            std::fprintf(stderr, "socsim: memory map and boot timeline written to %s\n",
                         o.svg.c_str());
        }
        if (!o.timeline.empty()) {
            if (!WriteOutput(o.timeline,
                             socsim::JsonText(socsim::TimelineJson(view, o.timelineAll)) + "\n")) {
                return ExitFailedAfterBoot;
            }
            std::fprintf(stderr, "socsim: boot timeline (trace-event JSON) written to %s\n",
                         o.timeline.c_str());
        }
    }
    if (record.outcome.stopped) {
        std::cout.flush();
        std::fprintf(stderr, "socsim: %s\n", sim::VerdictOf(record).summary.c_str());
        return ExitBootStopped;
    }
    return 0;
}
