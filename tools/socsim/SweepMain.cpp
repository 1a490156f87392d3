// socsim sweep's command line: the sweep, one case's platform file, and the merge of shards.
//
// Exit status: 0 no violation (and, with --baseline, no change); 1 violations or changes (or
// an output could not be written after the sweep); 2 bad usage or bad input (nothing ran).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "hostio/OutputFile.h"
#include "hostio/ReadRegularFile.h"
#include "tools/socsim/JsonText.h"
#include "tools/socsim/Sweep.h"

namespace socsim::sweep {

namespace {

constexpr int ExitViolations = 1;
constexpr int ExitUsage = 2;
// The message in ReadSweepJson states this limit in words (1 GiB, 1073741824 bytes), so the two
// have to change together.
constexpr uintmax_t MaxSweepJsonBytes = uintmax_t(1) << 30;

int Refuse(const std::string& what) {
    std::fprintf(stderr, "socsim sweep: %s\n", what.c_str());
    return ExitUsage;
}

// A saved sweep or a shard's JSON.
nlohmann::json ReadSweepJson(const std::string& path) {
    hostio::FileRead r = hostio::ReadRegularFile(path, MaxSweepJsonBytes);
    if (r.failure != hostio::ReadFailure::None) {
        throw SweepInputError(path + ": expected a sweep's JSON file (a regular file of at most "
                                     "1 GiB that can be read)");
    }
    try {
        nlohmann::json j = nlohmann::json::parse(r.bytes.begin(), r.bytes.end());
        // is_object() comes first because value() throws on anything else. A missing sweep_schema
        // reads as 0 and is refused like a wrong one; one that is not a number makes value()
        // throw, which ends in the handler below.
        if (!j.is_object() || j.value("sweep_schema", 0) != 1 || !j.contains("cases") ||
            !j.at("cases").is_array()) {
            throw SweepInputError(path + ": not the JSON of a socsim sweep (no sweep_schema 1 "
                                         "with its cases)");
        }
        return j;
    } catch (const nlohmann::json::exception& e) {
        throw SweepInputError(path + ": not JSON: " + e.what());
    }
}

// A share given as a fraction ("0.1") or a percentage ("10%").
std::optional<double> ParseShare(std::string text) {
    // text is a copy, so the percent sign can be cut off before strtod sees it. "10%" becomes 10
    // and then 0.1, "0.1" stays 0.1, and "10" without the sign is refused because 10 is above 1.
    bool percent = false;
    if (!text.empty() && text.back() == '%') {
        percent = true;
        text.pop_back();
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so end must be the end of the text:
    // "0.1x" is refused. The empty test covers a lone "%", and !(v >= 0) turns away NaN as well as
    // negative numbers, which v < 0 would not.
    if (text.empty() || end != text.c_str() + text.size() || !(v >= 0)) {
        return std::nullopt;
    }
    const double share = percent ? v / 100 : v;
    return share <= 1 ? std::optional<double>(share) : std::nullopt;
}

// Reads a decimal count of at most 1000000000. nullptr is allowed, so the result of getenv can be
// passed straight in, and an unset variable gives nullopt just like an empty or malformed one.
std::optional<size_t> ParseCount(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull accepts a minus sign and wraps the number round, hence the test of the first
    // character. A number too large for the type comes back as the largest value, which the upper
    // limit refuses.
    if (*end != '\0' || text[0] == '-' || v > 1000000000) {
        return std::nullopt;
    }
    return size_t(v);
}

// The shard from --shard, else from a Slurm array task, else from a Kubernetes indexed job.
// nullopt with an empty error: the whole sweep.
std::optional<Shard> ShardFromEnvironment(const std::string& given, size_t shardCount,
                                          std::string& error) {
    // An explicit --shard is taken before the environment is looked at, so a chosen shard can be
    // run by hand inside a cluster job.
    if (!given.empty()) {
        std::optional<Shard> s = ParseShard(given);
        if (!s) {
            error = "--shard " + given + ": expected I/N with 0 <= I < N";
        }
        return s;
    }
    const auto env = [](const char* name) { return std::getenv(name); };
    if (env("SLURM_ARRAY_TASK_ID") != nullptr) {
        const std::optional<size_t> id = ParseCount(env("SLURM_ARRAY_TASK_ID"));
        const std::optional<size_t> count = ParseCount(env("SLURM_ARRAY_TASK_COUNT"));
        const std::optional<size_t> min =
            env("SLURM_ARRAY_TASK_MIN") ? ParseCount(env("SLURM_ARRAY_TASK_MIN")) : size_t(0);
        // The optionals are tested before they are read, and *id < *min before the subtraction,
        // which is unsigned and would wrap. An array of tasks 0, 4 and 8 has a count of 3, so task
        // 4 is refused: 4 is not below 3.
        if (!id || !count || !min || *count == 0 || *id < *min || *id - *min >= *count) {
            error = "SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_COUNT: "
                    "expected a task of an array of consecutive tasks";
            return std::nullopt;
        }
        // Shards count from 0 whatever the array's first task is: in an array of tasks 5 to 8,
        // task 7 becomes shard 2 of 4.
        return Shard{*id - *min, *count};
    }
    if (env("JOB_COMPLETION_INDEX") != nullptr) {
        const std::optional<size_t> index = ParseCount(env("JOB_COMPLETION_INDEX"));
        // --shard-count goes before JOB_COMPLETION_COUNT; 0 means it was not given. The index
        // counts from 0, so with 4 completions 3 is the last one accepted.
        std::optional<size_t> count = shardCount != 0 ? std::optional<size_t>(shardCount)
                                                      : ParseCount(env("JOB_COMPLETION_COUNT"));
        if (!index || !count || *count == 0 || *index >= *count) {
            error = "JOB_COMPLETION_INDEX: expected an index below the job's completions "
                    "(--shard-count N or JOB_COMPLETION_COUNT)";
            return std::nullopt;
        }
        return Shard{*index, *count};
    }
    // A count without an index does not say which shard to run, and going on would boot the whole
    // sweep instead of a part of it.
    if (shardCount != 0) {
        error = "--shard-count: only with JOB_COMPLETION_INDEX in the environment";
    }
    return std::nullopt;
}

// Turns a failed write into a message and false, so the caller picks the exit status and can go on
// to its other outputs.
bool Write(const std::string& path, const std::string& text) {
    try {
        hostio::WriteFileAtomically(path, text);
        return true;
    } catch (const hostio::OutputError& e) {
        std::fprintf(stderr, "socsim sweep: %s\n", e.what());
        return false;
    }
}

int MergeMain(int argc, char** argv) {
    CLI::App app{"Joins the JSON of a sweep's shards into the JSON of the whole sweep, the same "
                 "bytes as a single run's --json.\nExit status: 0 merged; 2 bad usage or "
                 "shards that do not make one sweep."};
    app.name("socsim sweep merge");
    std::string output;
    std::vector<std::string> inputs;
    app.add_option("-o,--output", output, "The merged JSON")->required()->type_name("OUT.json");
    app.add_option("shards", inputs, "The shards' JSON files")->required()->type_name("SHARD.json");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp is itself a ParseError in CLI11, so it has to be caught first; the handler
        // below would turn --help into status 2. exit() prints the help and gives 0.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return Refuse(std::string(e.what()) + "\nRun with --help for more information.");
    }
    std::vector<hostio::NamedPath> in;
    for (const std::string& f : inputs) {
        in.push_back({"a shard", f});
    }
    try {
        hostio::CheckOutputs({{"-o", output}}, in);
        std::vector<std::pair<std::string, nlohmann::json>> shards;
        for (const std::string& f : inputs) {
            shards.emplace_back(f, ReadSweepJson(f));
        }
        const nlohmann::json merged = MergeShards(shards);
        // The indent of 1 and the final newline have to match what SweepMain writes for --json, or
        // the merged file would not be the same bytes as a single run's. A failed write ends in 2
        // here, whereas after a sweep it ends in 1.
        return Write(output, JsonText(merged, 1) + "\n") ? 0 : ExitUsage;
    } catch (const hostio::OutputError& e) {
        return Refuse(e.what());
    } catch (const SweepInputError& e) {
        return Refuse(e.what());
    }
}

} // namespace

int SweepMain(int argc, char** argv) {
    // The word is tested before CLI11 parses anything, and only as the first argument, so a
    // platform file called merge has to be given as ./merge. Passing argv + 1 makes the word
    // itself the argv[0] that the parser skips.
    if (argc >= 2 && std::string(argv[1]) == "merge") {
        return MergeMain(argc - 1, argv + 1);
    }
    CLI::App app{
        "Boots the platform once fault-free, finds in that boot every place a fault can strike, "
        "and boots it once more for every fault the platform file can state at each place, "
        "checking each boot's invariants; prints the outcome table.\n"
        "socsim sweep merge -o OUT.json SHARD.json... joins the shards of a sweep.\n"
        "Exit status: 0 no violation (and no change against --baseline); 1 violations or "
        "changes; 2 bad usage or bad input (nothing ran)."};
    app.name("socsim sweep");
    SweepOptions o;
    std::string json, svg, baseline, caseId, caseOutput, shard, sample;
    // 0 stands for not given; the range check on --shard-count starts at 1 so that the two cannot
    // be confused.
    size_t shardCount = 0;
    // hardware_concurrency() may return 0 when the number of cores is not known, and at least one
    // boot has to run at a time.
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    bool quiet = false;
    app.add_option("platform", o.platformPath,
                   "Platform file; the built-in default platform when none is given")
        ->type_name("PLATFORM.toml");
    app.add_option("--engine", o.engine,
                   "host, emulated, or both (each case on both engines, which must agree)")
        ->check(CLI::IsMember({"host", "emulated", "both"}))
        ->capture_default_str();
    app.add_option("--emulated-sample", sample,
                   "With the host engine: run this share of the cases (a fraction or a "
                   "percentage, the same cases on every machine) on both engines")
        ->type_name("P");
    app.add_option("--jobs,-j", jobs, "Boots at once (default: the machine's cores)")
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("--skip-long", o.skipLong,
                 "Leave out the cases that run a module wait to its bound (seconds each)");
    app.add_flag("--pairs", o.pairs, "Sweep every pair of faults of two places instead");
    app.add_option("--points", o.pointFilter,
                   "Only the places whose id matches this pattern ('*' for any text)")
        ->type_name("PATTERN");
    app.add_option("--json", json, "Write the outcome table as JSON")->type_name("FILE");
    app.add_option("--svg", svg, "Write the outcome table as an SVG matrix")->type_name("FILE");
    app.add_option("--baseline", baseline,
                   "Compare with a saved sweep (--json); any new violation or changed cell is "
                   "exit status 1")
        ->type_name("SAVED.json");
    app.add_option("--case", caseId,
                   "Write the platform file of one case (its base and its overlay) and run "
                   "nothing else")
        ->type_name("ID");
    app.add_option("-o,--output", caseOutput, "Where --case writes (default: standard output)")
        ->type_name("FILE");
    app.add_option("--shard", shard,
                   "Run case k of the sorted cases when k mod N is I (0-based); otherwise from "
                   "SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX")
        ->type_name("I/N");
    app.add_option("--shard-count", shardCount,
                   "The number of shards of a Kubernetes indexed job (else JOB_COMPLETION_COUNT)")
        ->check(CLI::Range(size_t(1), size_t(1000000000)));
    app.add_flag("--quiet", quiet, "Print nothing but the table (no progress on stderr)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return Refuse(std::string(e.what()) + "\nRun with --help for more information.");
    }
    o.jobs = jobs;
    if (!sample.empty()) {
        const std::optional<double> share = ParseShare(sample);
        if (!share) {
            return Refuse("--emulated-sample " + sample +
                          ": expected a fraction from 0 to 1 or a percentage up to 100%");
        }
        if (o.engine != "host") {
            return Refuse("--emulated-sample: only with --engine host");
        }
        o.emulatedSample = *share;
    }
    if (!caseOutput.empty() && caseId.empty()) {
        return Refuse("-o: only with --case");
    }
    std::string shardError;
    o.shard = ShardFromEnvironment(shard, shardCount, shardError);
    // nullopt is also the normal answer for an unsharded run, so only the text in shardError tells
    // a refusal from it.
    if (!shardError.empty()) {
        return Refuse(shardError);
    }
    std::vector<hostio::NamedPath> outputs, inputs;
    if (!json.empty()) {
        outputs.push_back({"--json", json});
    }
    if (!svg.empty()) {
        outputs.push_back({"--svg", svg});
    }
    if (!caseOutput.empty()) {
        outputs.push_back({"-o", caseOutput});
    }
    if (!o.platformPath.empty()) {
        inputs.push_back({"the platform file", o.platformPath});
    }
    if (!baseline.empty()) {
        inputs.push_back({"--baseline", baseline});
    }
    try {
        hostio::CheckOutputs(outputs, inputs);
        // The baseline is read before the sweep, so a file that is not a sweep's JSON ends in 2
        // before RunSweep has spent any time.
        const nlohmann::json saved = baseline.empty() ? nlohmann::json() : ReadSweepJson(baseline);
        const SweepPlan plan = PlanSweep(o);
        if (!caseId.empty()) {
            std::vector<FaultCase> pool = plan.cases;
            // An id with a plus sign names a pair, which is looked up among the pairs made from
            // the plan's cases. They are built only for such an id.
            if (caseId.find('+') != std::string::npos) {
                pool = PairCases(plan.cases);
            }
            for (const FaultCase& c : pool) {
                if (c.id == caseId) {
                    const std::string text = CaseFileText(c, *plan.document, plan.platformBase);
                    if (caseOutput.empty()) {
                        std::cout << text;
                        // Output to a full disk may fail only when the buffer is flushed, so the
                        // flush decides the status.
                        return std::cout.flush() ? 0 : ExitViolations;
                    }
                    return Write(caseOutput, text) ? 0 : ExitViolations;
                }
            }
            return Refuse("--case " + caseId + ": no such case of " + plan.platformName +
                          " (socsim sweep --json lists every case's id)");
        }
        const SweepResult result = RunSweep(plan, o);
        // One JSON value feeds the exit status, the baseline comparison and both output files,
        // which keeps them in agreement; only the printed table is made from the result itself.
        nlohmann::json j = SweepJson(result);
        std::cout << SweepText(result);
        int status =
            j.at("summary").at("classes").at("violation").get<size_t>() > 0 ? ExitViolations : 0;
        if (!baseline.empty()) {
            const std::vector<std::string> changed = CompareWithBaseline(j, saved);
            std::cout << "\nAgainst " << baseline << ": "
                      << (changed.empty() ? "no change"
                                          : std::to_string(changed.size()) + " change(s)")
                      << "\n";
            for (const std::string& c : changed) {
                std::cout << "  " << c << "\n";
            }
            if (!changed.empty()) {
                status = ExitViolations;
            }
        }
        if (!quiet) {
            std::fprintf(stderr, "socsim sweep: %zu case(s) booted\n", result.cases.size());
        }
        // From here on a failure only sets the status to 1 and the next output is still tried, so
        // a JSON file that cannot be written does not cost the SVG.
        if (!json.empty() && !Write(json, JsonText(j, 1) + "\n")) {
            status = ExitViolations;
        }
        if (!svg.empty() && !Write(svg, SweepSvg(j))) {
            status = ExitViolations;
        }
        if (!std::cout.flush()) {
            std::fprintf(stderr, "socsim sweep: cannot write the table to the standard output\n");
            status = ExitViolations;
        }
        return status;
    } catch (const hostio::OutputError& e) {
        // A failed Write does not arrive here: it catches OutputError itself and returns false.
        // That is how an output that fails after the sweep ends in 1, while one refused by
        // CheckOutputs ends in 2.
        return Refuse(e.what());
    } catch (const SweepInputError& e) {
        return Refuse(e.what());
    }
}

} // namespace socsim::sweep
