// socsim: boots a simulated platform with the module and reports what it did to the hardware.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/EmulatedEngine.h"
#include "sim/HostEngine.h"
#include "sim/Report.h"

namespace {
void Usage(std::FILE* to) {
    std::fprintf(to, "usage: socsim [--engine host|emulated] [--trace | --trace-all] [--json] "
                     "[PLATFORM.toml]\n"
                     "  Boots the platform described in the file (the built-in default platform\n"
                     "  when none is given) and prints the boot report.\n"
                     "  --engine  host: the module linked into socsim (default); emulated: the\n"
                     "            32-bit image run under a CPU emulator\n"
                     "  --trace   print the recorded accesses after the report; a loop polling\n"
                     "            one register reads as one line\n"
                     "  --trace-all  the same with every access on its own line\n"
                     "  --json    print the report as JSON (see docs/report-schema.md)\n"
                     "Exit status: 0 the boot ran to its end; 1 it stopped (the module hangs, or\n"
                     "the image did what a machine would not survive), with where it was;\n"
                     "2 a bad argument or platform file, nothing run.\n");
}
} // namespace

int main(int argc, char** argv) {
    bool trace = false, traceAll = false, json = false;
    std::string file, engineName = "host";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--trace") {
            trace = true;
        } else if (a == "--trace-all") {
            trace = traceAll = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--engine" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "host" || std::string(argv[i + 1]) == "emulated")) {
            engineName = argv[++i];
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

    std::string text, name;
    if (file.empty()) {
        text = sim::DefaultPlatformText();
        name = "default platform (built in)";
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "socsim: %s: cannot open the platform file\n", file.c_str());
            return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        name = file;
    }

    std::unique_ptr<sim::ConfigDocument> doc;
    sim::Board board;
    try {
        doc = sim::ConfigDocument::Parse(text, file.empty() ? "platforms/default.toml" : file);
        board = sim::BuildBoard(*doc, name);
    } catch (const sim::ConfigError& e) {
        std::fprintf(stderr, "socsim: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        // A board the simulator cannot build from this file; nothing has run.
        std::fprintf(stderr, "socsim: %s: the platform cannot be built: %s\n", name.c_str(),
                     e.what());
        return 2;
    }

    std::unique_ptr<sim::Engine> chosen;
    sim::BootOutcome outcome;
    try {
        if (engineName == "emulated") {
            chosen = std::make_unique<sim::EmulatedEngine>();
        } else {
            chosen = std::make_unique<sim::HostEngine>();
        }
        outcome = sim::RunBoot(board, *chosen);
    } catch (const sim::BootError& e) {
        std::fprintf(stderr, "socsim: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socsim: the simulation failed: %s\n", e.what());
        return 1;
    }
    const sim::Engine& engine = *chosen;
    try {
        if (json) {
            nlohmann::json j = sim::JsonReport(board, engine, outcome);
            if (trace) {
                j["trace"] = nlohmann::json::array();
                for (auto& e : board.platform->trace.entries) {
                    j["trace"].push_back(sim::TraceEntryJson(e));
                }
            }
            std::cout << j.dump(2) << "\n";
        } else {
            std::cout << sim::TextReport(board, engine, outcome);
            if (trace) {
                std::cout << "\nTrace\n";
                sim::FormatTrace(board.platform->trace.entries, traceAll,
                                 [](const std::string& l) { std::cout << "  " << l << "\n"; });
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socsim: the report failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
