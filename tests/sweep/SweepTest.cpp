// socsim sweep: the fault points found in a boot, the overlay, every invariant caught on a
// deliberately faulty board, the four findings as cells, the baseline, shards and merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sim/Platform.h"
#include "support/RunCommand.h"
#include "support/ScratchDir.h"
#include "tools/socsim/JsonText.h"
#include "tools/socsim/Sweep.h"

using namespace socsim::sweep;

namespace {

// The default platform planned once for the whole program: its fault-free boot and its cases.
const SweepPlan& DefaultPlan() {
    static const SweepPlan plan = PlanSweep(SweepOptions{});
    return plan;
}

SweepOptions Points(const std::string& pattern) {
    SweepOptions o;
    o.pointFilter = pattern;
    o.jobs = 4;
    return o;
}

const CaseResult& Find(const SweepResult& r, const std::string& id) {
    for (const CaseResult& c : r.cases) {
        if (c.fault.id == id) {
            return c;
        }
    }
    ADD_FAILURE() << "no case " << id;
    static const CaseResult none;
    return none;
}

bool HasChange(const CaseResult& c, const std::string& text) {
    return std::find(c.changes.begin(), c.changes.end(), text) != c.changes.end();
}

std::vector<std::string> Invariants(const CaseResult& c) {
    std::vector<std::string> out;
    for (const Violation& v : c.violations) {
        out.push_back(v.invariant);
    }
    return out;
}

std::set<std::string> PointsOf(const std::vector<FaultCase>& cases) {
    std::set<std::string> out;
    for (const FaultCase& c : cases) {
        out.insert(c.point);
    }
    return out;
}

SweepPlan PlanOf(const testsupport::ScratchDir& dir, const std::string& text) {
    SweepOptions o;
    o.platformPath = dir.Write("platform.toml", text);
    return PlanSweep(o);
}

} // namespace

TEST(SweepEnumeration, FindsEveryKindOfPointInTheDefaultBoot) {
    const SweepPlan& plan = DefaultPlan();
    const std::set<std::string> points = PointsOf(plan.cases);
    for (const char* p : {"register-for-shadow#1",
                          "register-for-shadow#2",
                          "create-hob#1",
                          "create-hob#4",
                          "locate-ppi#1",
                          "locate-ppi#3",
                          "notify-ppi#1",
                          "get-hob-list",
                          "allocate-pages#2",
                          "services-pointer",
                          "sideband-read:0x97:0x9700#1",
                          "sideband-read:0xA9:0x253C#1",
                          "sideband-message:0xB3:0x00FC:op4#1",
                          "sideband-message:0xB4:0x00FC:op4#1",
                          "sideband-bridge",
                          "ipc-command:0xEB/5",
                          "ipc-command:0xEB/6",
                          "ipc-mailbox",
                          "pm-timer-wait#1",
                          "pm-timer",
                          "policy-table:SiliconPolicyPpi",
                          "policy-table:RootPortPolicyPpi",
                          "policy-block:DebugUnitConfig",
                          "policy-block:GraphicsConfig",
                          "policy-block:RootPortResetConfig",
                          "shared-data",
                          "hob-walk",
                          "hobs-created"}) {
        EXPECT_TRUE(points.count(p)) << p;
    }
    EXPECT_FALSE(points.count("create-hob#5"));
    EXPECT_FALSE(points.count("locate-ppi#4"));
    // Sorted by id, each id once.
    for (size_t i = 1; i < plan.cases.size(); ++i) {
        EXPECT_LT(plan.cases[i - 1].id, plan.cases[i].id);
    }
    // The label names what the call reached in the fault-free boot.
    const auto hob3 = std::find_if(plan.cases.begin(), plan.cases.end(),
                                   [](const FaultCase& c) { return c.point == "create-hob#3"; });
    ASSERT_NE(hob3, plan.cases.end());
    EXPECT_EQ(hob3->label, "CreateHob(type 0x4, length 0x54: DebugUnitHob)");
}

TEST(SweepEnumeration, FollowsTheBootNotAList) {
    // Without the root-port policy the step reads no block, sends no message and fixes no
    // port up: those points are not there, and the later services are numbered down by one.
    testsupport::ScratchDir dir;
    const SweepPlan plan = PlanOf(dir, "base = \"default\"\n[policy]\nroot_port_ppi = false\n");
    const std::set<std::string> points = PointsOf(plan.cases);
    EXPECT_FALSE(points.count("policy-block:RootPortResetConfig"));
    EXPECT_FALSE(points.count("policy-table:RootPortPolicyPpi"));
    EXPECT_FALSE(points.count("sideband-message:0xB3:0x00FC:op4#1"));
    EXPECT_FALSE(points.count("sideband-read:0xA9:0x253C#1"));
    EXPECT_TRUE(points.count("locate-ppi#3"));
    EXPECT_TRUE(points.count("policy-block:DebugUnitConfig"));
}

TEST(SweepEnumeration, SinglesOutALaterReadAndTransaction) {
    // With RegisterForShadow failing after memory the copy in memory does the pre-memory steps
    // again: every window register is read twice and every transaction sent twice. The rules
    // leave the accesses before the one struck as they were.
    testsupport::ScratchDir dir;
    SweepOptions o = Points("sideband-*");
    o.platformPath = dir.Write("platform.toml", "base = \"default\"\n[pei_core]\n"
                                                "register_for_shadow_post_memory = 0x80000007\n");
    o.skipLong = true;
    const SweepPlan plan = PlanSweep(o);
    const std::set<std::string> points = PointsOf(plan.cases);
    ASSERT_TRUE(points.count("sideband-read:0xA9:0x253C#2"));
    ASSERT_TRUE(points.count("sideband-message:0xB4:0x00FC:op4#2"));
    // A register written twice has its first write as a point, not the second.
    EXPECT_TRUE(points.count("sideband-write:0xA9:0x253C#1"));
    EXPECT_FALSE(points.count("sideband-write:0xA9:0x253C#2"));
    // What the module read of the register in each run, from the case booted as its file.
    const auto reads = [&](const std::string& id) {
        const auto c = std::find_if(plan.cases.begin(), plan.cases.end(),
                                    [&](const FaultCase& f) { return f.id == id; });
        EXPECT_NE(c, plan.cases.end()) << id;
        const std::string file =
            dir.Write("case.toml", CaseFileText(*c, *plan.document, o.platformPath));
        const testsupport::CommandResult run = testsupport::RunCommand(
            std::string(SOCSIM_PATH) + " --quiet --trace-all '" + file + "'");
        EXPECT_EQ(run.status, 0) << run.output;
        std::vector<std::string> values;
        const std::string read = "mmio-read  32 0xD0A9253C = ";
        for (size_t at = run.output.find(read); at != std::string::npos;
             at = run.output.find(read, at + 1)) {
            values.push_back(run.output.substr(at + read.size(), 10));
        }
        return values;
    };
    // The garbage lands in the register (the block bit is written back over what was read), so
    // the run after the first struck read reads it back.
    EXPECT_EQ(reads("sideband-read:0xA9:0x253C#1/garbage-once"),
              (std::vector<std::string>{"0x5A5A5A5A", "0x5A5A5B5A"}));
    EXPECT_EQ(reads("sideband-read:0xA9:0x253C#2/garbage-once"),
              (std::vector<std::string>{"0x00000000", "0x5A5A5A5A"}));
    o.pointFilter = "sideband-message:0xB4:0x00FC:op4#2";
    const SweepResult busy = RunSweep(plan, o);
    for (const char* id : {"sideband-message:0xB4:0x00FC:op4#2/busy-before-5",
                           "sideband-message:0xB4:0x00FC:op4#2/busy-5"}) {
        const CaseResult& c = Find(busy, id);
        EXPECT_EQ(c.record.exit, "completed") << id;
        EXPECT_TRUE(c.violations.empty()) << id << ": " << Invariants(c).front();
    }
}

TEST(SweepOverlay, BootsAsTheCaseFileDoes) {
    // Each form of overlay: plain keys, an array the platform has (restated after the fault's
    // table), a table stated whole, a changing register with the reads before it.
    testsupport::ScratchDir dir;
    const SweepPlan& plan = DefaultPlan();
    for (const char* id : {"locate-ppi#2/device-error", "ipc-command:0xEB/5/error",
                           "ipc-mailbox/absent", "sideband-read:0xA9:0x253C#1/garbage-once",
                           "sideband-message:0xB4:0x00FC:op4#1/busy-5"}) {
        SCOPED_TRACE(id);
        const auto c = std::find_if(plan.cases.begin(), plan.cases.end(),
                                    [&](const FaultCase& f) { return f.id == id; });
        ASSERT_NE(c, plan.cases.end());
        const BootRecord overlay = BootCase(plan, *c, "host", SweepOptions{});
        ASSERT_EQ(overlay.exit, "completed") << overlay.error;
        // The same case from its platform file, read as any platform file is.
        const std::string file =
            dir.Write("case.toml", CaseFileText(*c, *plan.document, "default"));
        const std::string socsim = SOCSIM_PATH;
        const testsupport::CommandResult run =
            testsupport::RunCommand(socsim + " --quiet --json '" + file + "'");
        ASSERT_EQ(run.status, 0) << run.output;
        const nlohmann::json report = nlohmann::json::parse(run.output);
        EXPECT_EQ(report.at("trace_entries").get<uint64_t>(), overlay.traceEntries);
        EXPECT_NE(overlay.traceDigest, plan.faultFree.traceDigest);
    }
}

TEST(SweepOverlay, StatesEachCaseOverWhatThePlatformAlreadyHas) {
    // Platforms that already answer the command, hold a changing register on the timer, place
    // the shared data record byte by byte or leave a DebugUnitHob of their own.
    const struct {
        const char* file;
        const char* points;
    } platforms[] = {{"ipc-mailbox-status-and-input.toml", "ipc-command*"},
                     {"register-changes-at-a-time.toml", "pm-timer*"},
                     {"shared-data-record-chosen.toml", "shared-data"},
                     {"debug-unit-hob-too-short.toml", "create-hob#3"},
                     {"foreign-hob-before-the-module.toml", "hobs-created"}};
    for (auto& p : platforms) {
        SCOPED_TRACE(p.file);
        SweepOptions o = Points(p.points);
        o.platformPath = std::string(PLATFORMS_DIR) + "/scenarios/" + p.file;
        const SweepResult r = RunSweep(PlanSweep(o), o);
        EXPECT_FALSE(r.cases.empty());
        for (const CaseResult& c : r.cases) {
            EXPECT_TRUE(c.violations.empty())
                << c.fault.id << ": " << c.violations.front().invariant << ": "
                << c.violations.front().detail;
        }
    }
}

TEST(SweepOverlay, RefusesABaseAndNamesTheOverlayInErrors) {
    const SweepPlan& plan = DefaultPlan();
    EXPECT_THROW(sim::ConfigDocument::ParseOver(*plan.document, "base = \"default\"\n", "o"),
                 sim::ConfigError);
    try {
        auto doc = sim::ConfigDocument::ParseOver(*plan.document, "\n[pm_timer]\nbits = 7\n",
                                                  "sweep case x");
        sim::BuildBoard(*doc, "x");
        FAIL() << "a bad value in the overlay was taken";
    } catch (const sim::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("sweep case x:3:"), std::string::npos) << e.what();
    }
}

// A board model that breaks one invariant, laid into every boot of the sweep.
struct FaultyBoard {
    const char* name;
    const char* invariant;
    std::function<void(sim::Board&)> work; // done before memory is installed
};

TEST(SweepInvariants, EachIsCaughtOnAFaultyBoard) {
    const FaultyBoard boards[] = {
        {"writes to nothing", "unclaimed-write",
         [](sim::Board& b) { b.platform->MmioWrite(0x90000000, 4, 1); }},
        {"corrupts the HOB list", "hob-list",
         [](sim::Board& b) {
             // The first HOB after the handoff HOB claims 3 bytes.
             uint8_t* hob = b.platform->RamPointer(b.core->hobListBase() + 0x38, 4);
             hob[2] = 3;
             hob[3] = 0;
         }},
        {"hangs", "bound",
         [](sim::Board& b) {
             for (uint32_t i = 0;; ++i) {
                 b.platform->MmioRead(0x90000000 + 4 * (i & 1), 4);
             }
         }},
        {"crashes", "crash", [](sim::Board&) { throw std::runtime_error("model fault"); }},
    };
    for (const FaultyBoard& f : boards) {
        SCOPED_TRACE(f.name);
        SweepOptions o = Points("notify-ppi#1");
        o.boardHook = [&](sim::Board& b, const std::string&) {
            b.beforeMemoryInstalled.push_back(f.work);
        };
        const SweepResult r = RunSweep(DefaultPlan(), o);
        ASSERT_EQ(r.cases.size(), 2u);
        for (const CaseResult& c : r.cases) {
            EXPECT_EQ(c.outcomeClass, "violation") << c.fault.id;
            const std::vector<std::string> inv = Invariants(c);
            EXPECT_NE(std::find(inv.begin(), inv.end(), f.invariant), inv.end()) << c.fault.id;
        }
        // The text names every violation; the JSON keeps the failing case's details.
        const std::string text = SweepText(r);
        EXPECT_NE(text.find("    " + std::string(f.invariant) + ": "), std::string::npos) << text;
        const nlohmann::json j = SweepJson(r);
        EXPECT_EQ(j.at("summary").at("classes").at("violation"), 2);
        EXPECT_NE(j.at("cases").at(0).at("details").at("overlay").get<std::string>().find(
                      "notify_ppi_fail_calls = [1]"),
                  std::string::npos);
    }
}

TEST(SweepInvariants, EnginesThatDisagreeAreCaught) {
    SweepOptions o = Points("services-pointer");
    o.engine = "both";
    const SweepResult agree = RunSweep(DefaultPlan(), o);
    ASSERT_EQ(agree.cases.size(), 1u);
    EXPECT_TRUE(agree.cases[0].violations.empty());
    EXPECT_TRUE(agree.cases[0].ranOnBoth);
    // A model that answers otherwise under the emulator only.
    o.boardHook = [](sim::Board& b, const std::string& engine) {
        if (engine == "emulated") {
            b.beforeMemoryInstalled.push_back(
                [](sim::Board& board) { board.platform->IoWrite(0x80, 4, 0xDEAD); });
        }
    };
    const SweepResult differ = RunSweep(DefaultPlan(), o);
    const std::vector<std::string> inv = Invariants(differ.cases[0]);
    ASSERT_FALSE(inv.empty());
    EXPECT_EQ(std::count(inv.begin(), inv.end(), "engines-differ"), ptrdiff_t(inv.size()));
}

TEST(SweepInvariants, ARunThatDidNotHappenHasNoStatus) {
    // RegisterForShadow refused: the boot's own outcome gives the post-memory run no status.
    const SweepResult r = RunSweep(DefaultPlan(), Points("register-for-shadow#1"));
    const CaseResult& c = Find(r, "register-for-shadow#1/out-of-resources");
    EXPECT_FALSE(c.record.runs[1].status);
    EXPECT_FALSE(c.record.runs[2].status);
    EXPECT_FALSE(c.record.statusOfRunThatDidNotHappen);
    EXPECT_TRUE(HasChange(c, "run post-memory run: 0x00000000 -> not run"));
    EXPECT_TRUE(c.violations.empty());
    // A record that gives a run a status the trace does not show is caught.
    BootRecord forged = c.record;
    forged.runs[1].status = 0;
    std::vector<std::string> notes;
    const std::vector<Violation> v =
        CheckInvariants(c.fault, forged, DefaultPlan().faultFree, {}, notes);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].invariant, "failure-as-success");
}

TEST(SweepInvariants, ExpectationsAreData) {
    SweepOptions o = Points("locate-ppi#1");
    o.expectations = {{.cases = "locate-ppi#1/not-found",
                       .hobsAbsent = {"resource descriptor"},
                       .runsAbsent = {"notification"},
                       .devicesUntouched = {"graphics"}}};
    const SweepResult r = RunSweep(DefaultPlan(), o);
    EXPECT_EQ(Invariants(Find(r, "locate-ppi#1/not-found")),
              (std::vector<std::string>{"expectation", "expectation", "expectation"}));
    EXPECT_TRUE(Find(r, "locate-ppi#1/null-ppi").violations.empty());
    // The shipped expectations: without the root-port policy no root port is written.
    const SweepResult shipped = RunSweep(DefaultPlan(), Points("locate-ppi#1"));
    for (const CaseResult& c : shipped.cases) {
        EXPECT_EQ(c.outcomeClass, "accepted") << c.fault.id;
    }
}

TEST(SweepFindings, TheFourShowAsCells) {
    SweepOptions all = Points("*");
    all.skipLong = true;
    const SweepResult r = RunSweep(DefaultPlan(), all);
    // (a) The 0xEB/5 read failing: 0xEB/6 sends the word built from the zeroed buffer.
    for (const char* id : {"ipc-command:0xEB/5/error", "ipc-command:0xEB/5/timeout"}) {
        const CaseResult& c = Find(r, id);
        EXPECT_EQ(c.outcomeClass, "accepted") << id;
        EXPECT_TRUE(HasChange(c, "register mmio 0xFE042080: 0x11000000 -> 0x10000000")) << id;
    }
    // (b) The block-bit fix-ups through a window nothing decodes: flagged as writes to
    // nothing, accepted by the expectation data; the sideband-window HOBs unchanged.
    for (const char* id :
         {"sideband-bridge/hidden-at-reset", "sideband-bridge/bar-at-0xC0000000"}) {
        const CaseResult& c = Find(r, id);
        EXPECT_EQ(c.outcomeClass, "accepted") << id;
        EXPECT_EQ(c.record.unclaimedWrites,
                  (std::vector<std::string>{"mmio 0xD0A9253C = 0xFFFFFFFF",
                                            "mmio 0xD0A9213C = 0xFFFFFFFF",
                                            "mmio 0xD0A9233C = 0xFFFFFFFF"}))
            << id;
        for (const std::string& change : c.changes) {
            EXPECT_EQ(change.find("HOB"), std::string::npos) << id << ": " << change;
        }
        std::vector<std::string> notes;
        const std::vector<Violation> bare =
            CheckInvariants(c.fault, c.record, DefaultPlan().faultFree, {}, notes);
        EXPECT_EQ(bare.size(), 3u) << id;
        for (const Violation& v : bare) {
            EXPECT_EQ(v.invariant, "unclaimed-write");
        }
    }
    // (c) 0x97:0x9700 all ones once: the unit off (0xED sent), the HOB still EnableMode 1, the
    // notification programs windows nothing decodes and returns success.
    const CaseResult& c = Find(r, "sideband-read:0x97:0x9700#1/all-ones-once");
    EXPECT_EQ(c.outcomeClass, "accepted");
    EXPECT_TRUE(HasChange(c, "register mmio 0xFE042000: 0x460EB -> 0xED"));
    EXPECT_EQ(c.record.runs[2].status, 0u);
    EXPECT_NE(std::find(c.record.unclaimedWrites.begin(), c.record.unclaimedWrites.end(),
                        "mmio 0xD36A0108 = 0x0007C000"),
              c.record.unclaimedWrites.end());
    const auto hob =
        std::find_if(c.record.hobs.begin(), c.record.hobs.end(),
                     [](const std::string& h) { return h.rfind("DebugUnitHob ", 0) == 0; });
    ASSERT_NE(hob, c.record.hobs.end());
    EXPECT_NE(hob->find("EnableMode=0x1"), std::string::npos);
    // (d) is SweepInvariants.ARunThatDidNotHappenHasNoStatus.
    // No other cell breaks an invariant.
    for (const CaseResult& x : r.cases) {
        EXPECT_NE(x.outcomeClass, "violation") << x.fault.id << ": " << x.violations.front().detail;
    }
}

TEST(SweepBaseline, NamesEveryNewViolationAndChangedCell) {
    const nlohmann::json saved = SweepJson(RunSweep(DefaultPlan(), Points("notify-ppi#1")));
    EXPECT_TRUE(CompareWithBaseline(saved, saved).empty());
    nlohmann::json now = saved;
    nlohmann::json& cases = now["cases"];
    cases[0]["changes"].push_back("register mmio 0x1: 0x0 -> 0x1");
    cases[1]["violations"].push_back({{"invariant", "bound"}, {"detail", "a hang"}});
    cases[1]["class"] = "violation";
    const std::vector<std::string> d = CompareWithBaseline(now, saved);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_NE(d[0].find(cases[0]["id"].get<std::string>() + ": changes"), std::string::npos);
    EXPECT_EQ(d[1], cases[1]["id"].get<std::string>() + ": new violation bound: a hang");
    EXPECT_NE(d[2].find(": class \"changed\" -> \"violation\""), std::string::npos) << d[2];
    // A case the saved sweep did not have, and one it had that is gone.
    nlohmann::json fewer = saved;
    fewer["cases"].erase(0);
    EXPECT_EQ(CompareWithBaseline(saved, fewer).size(), 1u);
    EXPECT_NE(CompareWithBaseline(fewer, saved).at(0).find("the case is gone"), std::string::npos);
}

TEST(SweepShards, MergeToTheWholeSweepByte) {
    const SweepOptions whole = Points("create-hob#*");
    const SweepResult all = RunSweep(DefaultPlan(), whole);
    const std::string single = socsim::JsonText(SweepJson(all), 1);
    std::vector<std::pair<std::string, nlohmann::json>> shards;
    size_t cases = 0;
    for (size_t i = 0; i < 3; ++i) {
        SweepOptions o = whole;
        o.shard = Shard{i, 3};
        const SweepResult r = RunSweep(DefaultPlan(), o);
        cases += r.cases.size();
        // Case k of the sorted list goes to shard k mod N.
        EXPECT_EQ(r.cases.front().fault.id, all.cases[i].fault.id);
        EXPECT_EQ(r.cases.back().fault.id, all.cases[9 + i].fault.id);
        shards.emplace_back("shard" + std::to_string(i) + ".json", SweepJson(r));
    }
    EXPECT_EQ(cases, 12u);
    std::reverse(shards.begin(), shards.end());
    EXPECT_EQ(socsim::JsonText(MergeShards(shards), 1), single);

    const auto refused = [&](std::vector<std::pair<std::string, nlohmann::json>> s,
                             const std::string& words) {
        try {
            MergeShards(s);
            ADD_FAILURE() << "merged: " << words;
        } catch (const SweepInputError& e) {
            EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
        }
    };
    refused({shards[0], shards[1]}, "shards missing");
    refused({shards[0], shards[0], shards[1]}, "shard2.json: shard 2 given twice");
    nlohmann::json other = shards[1].second;
    other["platform"] = "another";
    refused({shards[0], {"other.json", other}, shards[2]}, "other.json: member 'platform'");
}

TEST(SweepShards, ParsesIOfN) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"0/1", true},   {"3/4", true},  {"4/4", false}, {"1/0", false},
                 {"-1/4", false}, {"a/4", false}, {"1", false},   {"1/", false}};
    for (auto& c : cases) {
        EXPECT_EQ(ParseShard(c.text).has_value(), c.ok) << c.text;
    }
}

TEST(SweepShards, TheEmulatedSampleIsTheSameEverywhere) {
    std::vector<std::string> ids;
    for (const FaultCase& c : DefaultPlan().cases) {
        ids.push_back(c.id);
    }
    size_t half = 0;
    for (const std::string& id : ids) {
        EXPECT_FALSE(InEmulatedSample(id, 0));
        EXPECT_TRUE(InEmulatedSample(id, 1));
        half += InEmulatedSample(id, 0.5);
        EXPECT_EQ(InEmulatedSample(id, 0.25), InEmulatedSample(std::string(id), 0.25));
    }
    EXPECT_GT(half, ids.size() / 4);
    EXPECT_LT(half, ids.size() * 3 / 4);
}

TEST(SweepPairs, CombineTwoPlacesOnASmallSet) {
    const SweepPlan& plan = DefaultPlan();
    SweepOptions o = Points("register-for-shadow#*");
    o.pairs = true;
    const SweepResult r = RunSweep(plan, o);
    // Two points of two kinds: four pairs of different points.
    ASSERT_EQ(r.cases.size(), 4u);
    const CaseResult& c =
        Find(r, "register-for-shadow#1/not-found+register-for-shadow#2/device-error");
    EXPECT_FALSE(c.record.runs[1].status);
    // Faults of one service by call number join: [1] and [2] make [1, 2].
    std::vector<FaultCase> hobs;
    for (const FaultCase& f : plan.cases) {
        if (f.id == "create-hob#1/out-of-resources" || f.id == "create-hob#2/out-of-resources" ||
            f.id == "create-hob#2/device-error") {
            hobs.push_back(f);
        }
    }
    const std::vector<FaultCase> pairs = PairCases(hobs);
    ASSERT_EQ(pairs.size(), 2u);
    const std::string text = OverlayText(pairs[1].overlay, *plan.document);
    EXPECT_NE(text.find("create_hob_fail_calls = [1, 2]"), std::string::npos) << text;
}

TEST(SweepCommand, ExitStatusesAndOneCaseFile) {
    testsupport::ScratchDir dir;
    const std::string socsim = SOCSIM_PATH;
    for (const char* args :
         {"--shard 3/3", "--emulated-sample 2", "--emulated-sample 10% --engine both",
          "/nonexistent.toml", "--case no-such-case", "-o x.toml", "--baseline /nonexistent",
          "merge -o out.json"}) {
        const testsupport::CommandResult r = testsupport::RunCommand(
            "cd '" + dir.path() + "' && " + socsim + " sweep " + args + " 2>&1");
        EXPECT_EQ(r.status, 2) << args << ": " << r.output;
    }
    const testsupport::CommandResult env = testsupport::RunCommand(
        "JOB_COMPLETION_INDEX=5 JOB_COMPLETION_COUNT=2 " + socsim + " sweep 2>&1");
    EXPECT_EQ(env.status, 2) << env.output;
    const std::string file = dir / "case.toml";
    ASSERT_EQ(testsupport::RunCommand(socsim + " sweep --case 'notify-ppi#1/device-error' -o '" +
                                      file + "'")
                  .status,
              0);
    const testsupport::CommandResult boot =
        testsupport::RunCommand(socsim + " --quiet '" + file + "'");
    EXPECT_EQ(boot.status, 0);
    EXPECT_NE(
        boot.output.find("NotifyPpi(PermanentMemoryInstalledPpi): injected fault  = 0x80000007"),
        std::string::npos)
        << boot.output;
}
