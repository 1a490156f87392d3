/*
 * Boots a platform once without a fault, derives fault cases from that boot, then boots the
 * platform again with each case's overlay and judges the result against the first boot. PlanSweep
 * has to come first: RunSweep takes its cases, document and fault-free record from the plan, which
 * the worker threads share and only read, while each boot gets its own document, board and engine.
 * SweepJson gives the results the form that SweepText summarises, MergeShards joins and
 * CompareWithBaseline compares.
 */
#include "tools/socsim/Sweep.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "sim/EmulatedEngine.h"
#include "sim/HostEngine.h"
#include "sim/Platform.h"
#include "sim/Trace.h"

namespace socsim::sweep {

namespace {

using sim::Hex;

// A board booted on an engine, kept for what the caller reads of it.
struct Booted {
    // Members are destroyed in reverse order, so the engine goes before the board it ran, and the
    // board before the document it was built from. Keep this order.
    std::unique_ptr<sim::ConfigDocument> document;
    sim::Board board;
    std::unique_ptr<sim::Engine> engine;
    sim::BootOutcome outcome;
    BootRecord record;
};

// Any name but "emulated" gives the host engine. RunSweep therefore asks for the emulated boot by
// name when a case runs on both.
std::unique_ptr<sim::Engine> MakeEngine(const std::string& engine) {
    if (engine == "emulated") {
        return std::make_unique<sim::EmulatedEngine>();
    }
    return std::make_unique<sim::HostEngine>();
}

// Lays the overlay over the platform, builds the board and boots it. The record says how the
// boot ended; a case that cannot be stated or built is "not stated".
std::unique_ptr<Booted> BootOverlay(const SweepPlan& plan, const std::string& overlayText,
                                    const std::string& id, const std::string& engine,
                                    const SweepOptions& options) {
    // Each stage catches its own exceptions, so the exit tells how far the case got: "not stated"
    // before anything ran, "stopped" or "crashed" afterwards. An empty id stands for the platform
    // without a fault and only changes the names used in messages.
    auto b = std::make_unique<Booted>();
    try {
        b->document = sim::ConfigDocument::ParseOver(
            *plan.document, overlayText, id.empty() ? "the platform" : "sweep case " + id);
        b->board =
            sim::BuildBoard(*b->document, plan.platformName + (id.empty() ? "" : " + " + id));
        b->engine = MakeEngine(engine);
    } catch (const std::exception& e) {
        b->record.exit = "not stated";
        b->record.error = e.what();
        return b;
    }
    // Called between building and booting, so the hook can still alter the board. It sits outside
    // the try blocks: what it throws is not turned into a record. During a sweep it is called from
    // several threads at once.
    if (options.boardHook) {
        options.boardHook(b->board, engine);
    }
    try {
        b->outcome = sim::RunBoot(b->board, *b->engine);
        // A stopped boot (a hang, a fault of the image) returns saying where it stopped.
        if (b->outcome.stopped) {
            // Only the exit and the error are filled in here; RecordBoot is not reached, so the
            // other fields keep their defaults.
            b->record.exit = "stopped";
            b->record.error = b->outcome.stopped->what;
            return b;
        }
    } catch (const std::exception& e) {
        b->record.exit = "crashed";
        b->record.error = e.what();
        return b;
    }
    try {
        // Replaces the whole record, the exit included, so nothing may be stored in it before
        // this.
        b->record = RecordBoot(b->board, *b->engine, b->outcome);
    } catch (const std::exception& e) {
        b->record.exit = "crashed";
        b->record.error = std::string("the boot's record could not be read: ") + e.what();
    }
    return b;
}

// How the two engines' records of one case differ.
std::vector<std::string> EngineDifferences(const BootRecord& host, const BootRecord& emulated) {
    // When the exits differ, that is the only difference given. Otherwise the changes are listed,
    // and then one line if the trace digest or length differs, which can happen with no other
    // change.
    std::vector<std::string> out;
    if (host.exit != emulated.exit) {
        out.push_back("exit " + host.exit + " on the host, " + emulated.exit + " emulated");
        return out;
    }
    for (const std::string& c : Changes(host, emulated)) {
        out.push_back(c + " (host -> emulated)");
    }
    if (host.traceDigest != emulated.traceDigest || host.traceEntries != emulated.traceEntries) {
        out.push_back("the traces differ (" + std::to_string(host.traceEntries) + " and " +
                      std::to_string(emulated.traceEntries) + " entries)");
    }
    return out;
}

// The order of the tests is the ranking: a violation outranks everything, and "accepted" applies
// only to a case that also has changes.
std::string ClassOf(const CaseResult& r) {
    if (!r.violations.empty()) {
        return "violation";
    }
    if (!r.changes.empty()) {
        return r.accepted.empty() ? "changed" : "accepted";
    }
    return "unchanged";
}

// Keyed by run name, so of runs with the same name the last would remain. Starting from an object
// makes a boot without runs give {} and not null.
nlohmann::json RunsJson(const BootRecord& r) {
    nlohmann::json runs = nlohmann::json::object();
    for (const RunOutcome& run : r.runs) {
        runs[run.name] = StatusText(run.status);
    }
    return runs;
}

// Starts from an array, so a boot without progress codes gives [] and not null.
nlohmann::json CodesJson(const BootRecord& r) {
    nlohmann::json codes = nlohmann::json::array();
    for (uint32_t c : r.progressCodes) {
        codes.push_back(Hex(c, 3));
    }
    return codes;
}

// Works on the JSON of the cases, so a fresh sweep and merged shards are counted alike. The
// classes start at zero in order to appear even when no case falls in them. Violations are counted
// one by one: a case that breaks one invariant twice adds two.
nlohmann::json Summary(const nlohmann::json& cases) {
    std::map<std::string, size_t> classes = {
        {"unchanged", 0}, {"changed", 0}, {"accepted", 0}, {"violation", 0}, {"skipped", 0}};
    std::map<std::string, size_t> invariants;
    for (const nlohmann::json& c : cases) {
        ++classes[c.at("class").get<std::string>()];
        if (c.contains("violations")) {
            for (const nlohmann::json& v : c.at("violations")) {
                ++invariants[v.at("invariant").get<std::string>()];
            }
        }
    }
    nlohmann::json s;
    s["cases"] = cases.size();
    s["classes"] = classes;
    s["violations_by_invariant"] = invariants;
    return s;
}

// Normalises the path as text only, so the file need not exist and links are not followed:
// "boards/../a.json" seen from /w becomes "/w/a.json". If the absolute path cannot be found, the
// path is returned as given.
std::string PlatformBaseFor(const std::string& path) {
    if (path.empty()) {
        return "default";
    }
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.lexically_normal().string();
}

} // namespace

// Picks cases by a 64-bit FNV-1a hash of the id, so the choice depends on nothing but id and share
// and is the same in every run and shard. With a share of 0.25 a case is in when the hash modulo
// 1000000 is below 250000. Raising the share keeps the cases already chosen.
bool InEmulatedSample(const std::string& id, double share) {
    if (share <= 0) {
        return false;
    }
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : id) {
        h = (h ^ c) * 0x100000001B3ull;
    }
    return double(h % 1000000) < share * 1000000;
}

// The index counts from 0: "2/8" is the third of eight shards, while "8/8" and "0/0" are refused.
std::optional<Shard> ParseShard(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) {
        return std::nullopt;
    }
    const std::string a = text.substr(0, slash), b = text.substr(slash + 1);
    const auto digits = [](const std::string& s) {
        // Nine digits keep std::stoul within range, and the digit test refuses signs, spaces and a
        // second slash.
        return s.size() <= 9 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(a) || !digits(b)) {
        return std::nullopt;
    }
    const Shard s{std::stoul(a), std::stoul(b)};
    if (s.count == 0 || s.index >= s.count) {
        return std::nullopt;
    }
    return s;
}

// Throws SweepInputError if the platform cannot be read or built, or if its boot without a fault
// does not complete, because every case is later measured against that boot.
SweepPlan PlanSweep(const SweepOptions& options) {
    SweepPlan plan;
    const std::string& path = options.platformPath;
    plan.platformName = path.empty() ? "default platform (built in)" : path;
    plan.platformBase = PlatformBaseFor(path);
    try {
        const std::string text =
            path.empty() ? sim::DefaultPlatformText() : sim::ReadPlatformFile(path);
        plan.document =
            sim::ConfigDocument::Parse(text, path.empty() ? sim::DefaultPlatformName : path);
    } catch (const sim::ConfigError& e) {
        throw SweepInputError(e.what());
    }
    // An engine option of "both" plans on the host.
    const std::string engine = options.engine == "emulated" ? "emulated" : "host";
    // plan.document must be set by now, as BootOverlay lays even the empty overlay over it.
    std::unique_ptr<Booted> b = BootOverlay(plan, "", "", engine, options);
    if (b->record.exit == "not stated") {
        throw SweepInputError(plan.platformName +
                              ": the platform cannot be built: " + b->record.error);
    }
    if (b->record.exit != "completed") {
        throw SweepInputError(plan.platformName +
                              ": the fault-free boot did not end: " + b->record.error);
    }
    for (const std::string& w : plan.document->warnings()) {
        std::fprintf(stderr, "socsim sweep: warning: %s\n", w.c_str());
    }
    plan.faultFree = b->record;
    // Holds pointers into the booted board and the plan's document, so `b` has to stay alive until
    // EnumerateCases returns.
    FaultFreeBoot boot;
    boot.trace = &b->board.platform->trace;
    boot.hobNames = HobNames(b->board);
    boot.ramRecords = b->board.ramRecords;
    boot.document = plan.document.get();
    plan.cases = EnumerateCases(boot);
    return plan;
}

// Returns a copy of the record and lets the board and engine go at once, so a long sweep does not
// pile up boards.
BootRecord BootCase(const SweepPlan& plan, const FaultCase& c, const std::string& engine,
                    const SweepOptions& options) {
    return BootOverlay(plan, OverlayText(c.overlay, *plan.document), c.id, engine, options)->record;
}

// Filters the planned cases, pairs them if asked, takes this shard's part and boots it on several
// threads. The results stand in the order of the cases, whichever thread finishes first.
SweepResult RunSweep(const SweepPlan& plan, const SweepOptions& options) {
    SweepResult result;
    result.platform = plan.platformName;
    result.engine = options.engine;
    result.skipLong = options.skipLong;
    result.pairs = options.pairs;
    result.pointFilter = options.pointFilter;
    result.faultFree = plan.faultFree;
    result.shard = options.shard;

    std::vector<FaultCase> selected;
    for (const FaultCase& c : plan.cases) {
        if (options.pointFilter.empty() || MatchesPattern(options.pointFilter, c.point)) {
            selected.push_back(c);
        }
    }
    // Pairs are formed after the filter, so they are made only from cases whose point matches it.
    if (options.pairs) {
        selected = PairCases(selected);
    }
    // Counted before the shard is cut out, so each shard states the size of the whole sweep;
    // MergeShards checks the merged cases against it.
    result.casesTotal = selected.size();
    std::vector<FaultCase> mine;
    for (size_t k = 0; k < selected.size(); ++k) {
        // Deals the cases out in turn: shard 1 of 3 takes positions 1, 4, 7 and so on. The shards
        // fit together only if each run arrives at the same list in the same order.
        if (!options.shard || k % options.shard->count == options.shard->index) {
            mine.push_back(std::move(selected[k]));
        }
    }
    // Sized before any thread starts. Each worker then writes only its own element, and the vector
    // never moves under another thread.
    result.cases.resize(mine.size());
    std::atomic<size_t> next{0};
    const auto work = [&] {
        // fetch_add hands each index to exactly one worker, which makes a lock unnecessary.
        for (size_t k; (k = next.fetch_add(1)) < mine.size();) {
            CaseResult& r = result.cases[k];
            r.fault = mine[k];
            r.overlayText = OverlayText(r.fault.overlay, *plan.document);
            if (r.fault.longCase && options.skipLong) {
                r.outcomeClass = "skipped";
                continue;
            }
            const bool emulatedOnly = options.engine == "emulated";
            r.record = BootCase(plan, r.fault, emulatedOnly ? "emulated" : "host", options);
            // Only a case made of parts is skipped here. A single fault that cannot be stated goes
            // on to CheckInvariants with its "not stated" record.
            if (r.record.exit == "not stated" && !r.fault.parts.empty()) {
                // Two faults the platform file cannot state together (one leaves no room for
                // the other): no boot.
                r.outcomeClass = "skipped";
                continue;
            }
            r.violations = CheckInvariants(r.fault, r.record, plan.faultFree, options.expectations,
                                           r.accepted);
            r.ranOnBoth =
                options.engine == "both" ||
                (options.engine == "host" && InEmulatedSample(r.fault.id, options.emulatedSample));
            // The record kept for the case is the host's; the emulated boot serves only for
            // comparison. Any difference becomes a violation, so it also decides the class below.
            if (r.ranOnBoth) {
                const BootRecord emulated = BootCase(plan, r.fault, "emulated", options);
                for (const std::string& d : EngineDifferences(r.record, emulated)) {
                    r.violations.push_back({"engines-differ", d});
                }
            }
            // A boot that did not complete has no full record to compare, so its changes stay
            // empty.
            if (r.record.exit == "completed") {
                r.changes = Changes(plan.faultFree, r.record);
            }
            r.outcomeClass = ClassOf(r);
        }
    };
    std::vector<std::thread> threads;
    // At least one job, even with no cases, and no more jobs than cases. The calling thread works
    // too, so one thread fewer is started.
    const unsigned jobs = std::max(1u, std::min<unsigned>(options.jobs, unsigned(mine.size())));
    for (unsigned j = 1; j < jobs; ++j) {
        threads.emplace_back(work);
    }
    work();
    // The workers refer to locals of this function, so all must have finished before it returns.
    for (std::thread& t : threads) {
        t.join();
    }
    return result;
}

// Writes a skipped case with its reason only, and any other with its outcome. Details such as the
// overlay are added only where there are violations.
nlohmann::json SweepJson(const SweepResult& result) {
    nlohmann::json j;
    j["sweep_schema"] = 1;
    j["platform"] = result.platform;
    j["engine"] = result.engine;
    j["skip_long"] = result.skipLong;
    j["pairs"] = result.pairs;
    j["cases_total"] = result.casesTotal;
    if (!result.pointFilter.empty()) {
        j["point_filter"] = result.pointFilter;
    }
    nlohmann::json& ff = j["fault_free"];
    ff["runs"] = RunsJson(result.faultFree);
    ff["progress_codes"] = CodesJson(result.faultFree);
    ff["hobs"] = result.faultFree.hobs;
    nlohmann::json cases = nlohmann::json::array();
    for (const CaseResult& r : result.cases) {
        nlohmann::json c;
        c["id"] = r.fault.id;
        c["point"] = r.fault.point;
        c["kind"] = r.fault.kind;
        c["group"] = r.fault.group;
        c["label"] = r.fault.label;
        c["long"] = r.fault.longCase;
        c["class"] = r.outcomeClass;
        if (r.outcomeClass == "skipped") {
            // A skipped long case was never booted, so an exit of "not stated" can only come from
            // a pair that could not be combined.
            c["skipped_because"] =
                r.record.exit == "not stated"
                    ? "the two faults cannot be stated together: " + r.record.error
                    : "a long case (--skip-long)";
        } else {
            c["exit"] = r.record.exit;
            c["engines"] = r.ranOnBoth ? "both" : result.engine == "emulated" ? "emulated" : "host";
            c["runs"] = RunsJson(r.record);
            c["progress_codes"] = CodesJson(r.record);
            c["changes"] = r.changes;
            nlohmann::json v = nlohmann::json::array();
            for (const Violation& x : r.violations) {
                v.push_back({{"invariant", x.invariant}, {"detail", x.detail}});
            }
            c["violations"] = v;
            c["accepted"] = r.accepted;
            if (!r.record.unclaimedWrites.empty()) {
                c["unclaimed_writes"] = r.record.unclaimedWrites;
            }
            if (!r.violations.empty()) {
                nlohmann::json& d = c["details"];
                d["error"] = r.record.error;
                d["unclaimed_writes"] = r.record.unclaimedWrites;
                d["hob_list_problem"] = r.record.hobListProblem;
                d["waits_ran_out"] = r.record.waitsRanOut;
                d["hobs"] = r.record.hobs;
                d["overlay"] = r.overlayText;
            }
        }
        cases.push_back(std::move(c));
    }
    // Has to be taken before the cases are moved into the result on the next line.
    j["summary"] = Summary(cases);
    j["cases"] = std::move(cases);
    if (result.shard) {
        j["shard"] = {{"index", result.shard->index}, {"count", result.shard->count}};
    }
    return j;
}

// Takes the class counts from SweepJson, so text and JSON agree; they come out in alphabetical
// order, as the JSON object sorts its keys. Cases with violations or accepted changes are listed
// again among the cells that differ.
std::string SweepText(const SweepResult& result) {
    const nlohmann::json j = SweepJson(result);
    const nlohmann::json& s = j.at("summary");
    std::string out = "socsim sweep: " + result.platform + " (" +
                      (result.engine == "both" ? std::string("host and emulated engines")
                                               : result.engine + " engine");
    if (result.shard) {
        out += ", shard " + std::to_string(result.shard->index) + "/" +
               std::to_string(result.shard->count);
    }
    out += "): " + std::to_string(result.cases.size()) + " of " +
           std::to_string(result.casesTotal) + " cases\n  ";
    bool first = true;
    for (auto& [name, n] : s.at("classes").items()) {
        out += (first ? "" : ", ") + name + " " + std::to_string(n.get<size_t>());
        first = false;
    }
    out += "\n";
    const auto runs = [](const BootRecord& r) {
        std::string t;
        for (const RunOutcome& run : r.runs) {
            t += (t.empty() ? "" : ", ") + run.name + " " + StatusText(run.status);
        }
        return t;
    };
    std::string violations, accepted, changed;
    for (const CaseResult& r : result.cases) {
        if (r.outcomeClass == "violation") {
            violations += "  " + r.fault.id + "  (" + r.fault.label + ")\n";
            for (const Violation& v : r.violations) {
                violations += "    " + v.invariant + ": " + v.detail + "\n";
            }
        } else if (r.outcomeClass == "accepted") {
            // front() is valid because ClassOf gives "accepted" only when r.accepted is not empty.
            accepted += "  " + r.fault.id + ": " + r.accepted.front() + "\n";
        }
        if (r.outcomeClass != "skipped" && r.outcomeClass != "unchanged") {
            changed += "  " + r.fault.id + ": " + r.record.exit + "; " + runs(r.record) + "; " +
                       std::to_string(r.changes.size()) + " change(s)";
            if (!r.changes.empty()) {
                changed += ", " + r.changes.front();
            }
            changed += "\n";
        }
    }
    if (!violations.empty()) {
        out += "\nViolations\n" + violations;
    }
    if (!accepted.empty()) {
        out += "\nKnown outcomes\n" + accepted;
    }
    if (!changed.empty()) {
        out += "\nCells that differ from the fault-free boot\n" + changed;
    }
    return out;
}

// Joins the JSON of all shards of one sweep. The first file supplies the shared members and the
// rest must agree with it. A repeated or missing shard, or a wrong number of cases, throws instead
// of giving a partial result.
nlohmann::json MergeShards(const std::vector<std::pair<std::string, nlohmann::json>>& shards) {
    if (shards.empty()) {
        throw SweepInputError("no shard given");
    }
    nlohmann::json out;
    std::set<size_t> indexes;
    size_t count = 0;
    std::vector<nlohmann::json> cases;
    for (const auto& [file, j] : shards) {
        try {
            if (!j.is_object() || j.value("sweep_schema", 0) != 1) {
                throw SweepInputError(file + ": not the JSON of a socsim sweep");
            }
            if (!j.contains("shard")) {
                throw SweepInputError(file + ": the JSON of a whole sweep, not of a shard");
            }
            const size_t index = j.at("shard").at("index").get<size_t>();
            const size_t n = j.at("shard").at("count").get<size_t>();
            // No index has been recorded yet only while the first file is read. The members erased
            // here are rebuilt from all the shards at the end.
            if (indexes.empty()) {
                count = n;
                out = j;
                out.erase("shard");
                out.erase("cases");
                out.erase("summary");
            } else {
                for (const char* key :
                     {"platform", "engine", "skip_long", "pairs", "cases_total", "fault_free"}) {
                    if (out.at(key) != j.at(key)) {
                        throw SweepInputError(file + ": member '" + key +
                                              "' differs from the first shard's");
                    }
                }
                if (n != count) {
                    throw SweepInputError(file + ": shard of " + std::to_string(n) +
                                          ", the first shard's of " + std::to_string(count));
                }
            }
            if (!indexes.insert(index).second) {
                throw SweepInputError(file + ": shard " + std::to_string(index) + " given twice");
            }
            for (const nlohmann::json& c : j.at("cases")) {
                cases.push_back(c);
            }
        } catch (const nlohmann::json::exception& e) {
            // Lookups of absent members and conversions of the wrong type throw from the JSON
            // library; this puts the file's name in the message.
            throw SweepInputError(file + ": not the JSON of a socsim sweep shard: " + e.what());
        }
    }
    if (indexes.size() != count) {
        std::string missing;
        for (size_t i = 0; i < count; ++i) {
            if (indexes.count(i) == 0) {
                missing += (missing.empty() ? "" : ", ") + std::to_string(i);
            }
        }
        throw SweepInputError("shards missing: " + missing + " (of " + std::to_string(count) + ")");
    }
    // Sorting by id makes the result independent of the order in which the files were given.
    std::sort(cases.begin(), cases.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a.at("id").get<std::string>() < b.at("id").get<std::string>();
    });
    if (cases.size() != out.at("cases_total").get<size_t>()) {
        throw SweepInputError("the shards hold " + std::to_string(cases.size()) +
                              " cases, the sweep " + out.at("cases_total").dump());
    }
    nlohmann::json list = cases;
    out["summary"] = Summary(list);
    out["cases"] = std::move(list);
    return out;
}

// Lists what differs between two sweeps, matching cases by id; an empty list means no difference
// was found. Both arguments are the JSON that SweepJson or MergeShards produces.
std::vector<std::string> CompareWithBaseline(const nlohmann::json& current,
                                             const nlohmann::json& saved) {
    std::vector<std::string> out;
    // Points into `saved`, and being sorted by id it also fixes the order in which lost cases are
    // reported.
    std::map<std::string, const nlohmann::json*> before;
    for (const nlohmann::json& c : saved.at("cases")) {
        before[c.at("id").get<std::string>()] = &c;
    }
    std::set<std::string> seen;
    const auto violations = [](const nlohmann::json& c) {
        std::set<std::string> v;
        for (const nlohmann::json& x : c.value("violations", nlohmann::json::array())) {
            v.insert(x.at("invariant").get<std::string>() + ": " +
                     x.at("detail").get<std::string>());
        }
        return v;
    };
    for (const nlohmann::json& c : current.at("cases")) {
        const std::string id = c.at("id").get<std::string>();
        // Noted before the test for skipped cases, so a case skipped this time is not reported as
        // gone.
        seen.insert(id);
        auto it = before.find(id);
        if (c.at("class") == "skipped") {
            continue;
        }
        if (it == before.end()) {
            out.push_back(id + ": a new case, " + c.at("class").get<std::string>());
            continue;
        }
        const nlohmann::json& s = *it->second;
        if (s.at("class") == "skipped") {
            continue; // not run in the saved sweep: nothing to compare
        }
        const std::set<std::string> now = violations(c), then = violations(s);
        // Only violations that are new are listed one by one. One that has disappeared shows up
        // through the class, if that changes with it.
        for (const std::string& v : now) {
            if (then.count(v) == 0) {
                out.push_back(id + ": new violation " + v);
            }
        }
        // Every case that was not skipped carries these five members, and at() relies on that.
        for (const char* key : {"class", "exit", "runs", "progress_codes", "changes"}) {
            if (c.at(key) != s.at(key)) {
                out.push_back(id + ": " + key + " " + s.at(key).dump() + " -> " + c.at(key).dump());
            }
        }
    }
    // A case is gone only from a sweep of the same cases (a shard or another point filter
    // holds fewer).
    if (!current.contains("shard") &&
        current.value("point_filter", "") == saved.value("point_filter", "")) {
        for (const auto& [id, c] : before) {
            if (seen.count(id) == 0) {
                out.push_back(id + ": the case is gone");
            }
        }
    }
    return out;
}

} // namespace socsim::sweep
