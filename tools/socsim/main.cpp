// socsim: boots a simulated platform with the module and reports what it did to the hardware.
//
// Exit status: 0 the boot ran to its end (whatever the module returned: the report says it);
// 1 the boot could not be completed (the run was stopped: a hang, an emulator fault);
// 2 bad usage or a bad platform file (nothing was run).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/EmulatedEngine.h"
#include "sim/HostEngine.h"
#include "sim/Report.h"

namespace {

constexpr int ExitBootStopped = 1;
constexpr int ExitUsage = 2;

struct Options {
    std::string file; // empty: the built-in default platform
    std::string engine = "host";
    bool trace = false;
    bool traceAll = false;
    bool json = false;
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
    app.add_flag("--trace", o.trace,
                 "Print the recorded accesses after the report; a loop polling one register "
                 "reads as one line");
    app.add_flag("--trace-all", o.traceAll,
                 "The same with every access on its own line (the JSON trace keeps runs whole)");
    app.add_flag("--json", o.json, "Print the report as JSON (docs/report-schema.md)");
}

void PrintTrace(const sim::Board& board, bool everyEntry, nlohmann::json* j) {
    if (j) {
        (*j)["trace"] = nlohmann::json::array();
        for (auto& e : board.platform->trace.entries) {
            (*j)["trace"].push_back(sim::TraceEntryJson(e));
        }
        return;
    }
    std::cout << "\nTrace\n";
    sim::FormatTrace(board.platform->trace.entries, everyEntry,
                     [](const std::string& l) { std::cout << "  " << l << "\n"; });
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Boots the platform described in a platform file with the module and prints "
                 "the boot report.\n"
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

    std::unique_ptr<sim::ConfigDocument> doc;
    sim::Board board;
    try {
        const std::string text =
            o.file.empty() ? sim::DefaultPlatformText() : sim::ReadPlatformFile(o.file);
        const std::string name = o.file.empty() ? "default platform (built in)" : o.file;
        doc = sim::ConfigDocument::Parse(text, o.file.empty() ? "platforms/default.toml" : o.file);
        board = sim::BuildBoard(*doc, name);
    } catch (const sim::ConfigError& e) {
        std::fprintf(stderr, "socsim: %s\n", e.what());
        return ExitUsage;
    } catch (const std::exception& e) {
        // A board the simulator cannot build from this file; nothing has run.
        std::fprintf(stderr, "socsim: %s: the platform cannot be built: %s\n",
                     o.file.empty() ? "default platform" : o.file.c_str(), e.what());
        return ExitUsage;
    }

    std::unique_ptr<sim::Engine> chosen;
    sim::BootOutcome outcome;
    try {
        if (o.engine == "emulated") {
            chosen = std::make_unique<sim::EmulatedEngine>();
        } else {
            chosen = std::make_unique<sim::HostEngine>();
        }
        outcome = sim::RunBoot(board, *chosen);
    } catch (const sim::BootError& e) {
        // A hang (with where it was) or a fault of the image.
        std::fprintf(stderr, "socsim: %s\n", e.what());
        return ExitBootStopped;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socsim: the simulation failed: %s\n", e.what());
        return ExitBootStopped;
    }
    const bool trace = o.trace || o.traceAll;
    try {
        if (o.json) {
            nlohmann::json j = sim::JsonReport(board, *chosen, outcome);
            if (trace) {
                PrintTrace(board, o.traceAll, &j);
            }
            std::cout << j.dump(2) << "\n";
        } else {
            std::cout << sim::TextReport(board, *chosen, outcome);
            if (trace) {
                PrintTrace(board, o.traceAll, nullptr);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socsim: the report failed: %s\n", e.what());
        return ExitBootStopped;
    }
    return 0;
}
