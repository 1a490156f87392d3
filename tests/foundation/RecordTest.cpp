// The record of a boot: runs that did not happen have no status, a stopped boot is a record that
// says where, and the reader of saved reports refuses what is not one, by path, within bounds.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/RecordJson.h"
#include "support/TestBoard.h"

namespace {

using nlohmann::json;
using testsupport::TestBoard;

// Boots the board on its own engine, then builds the record from the board, the engine and the
// outcome together. Settings on the platform have to be in place before this call, because the
// boot happens inside it.
sim::BootRecord BootRecordOf(TestBoard& tb) {
    const sim::BootOutcome outcome = tb.Boot();
    return sim::BuildRecord(tb.board, tb.engine, outcome);
}

TEST(RecordTest, ARunThatDidNotHappenHasNoStatusAndSaysWhy) {
    // The table makes RegisterForShadow return an error status, so the pre-memory run still
    // finishes with 0 while the post-memory run never takes place.
    TestBoard tb("[pei_core]\nregister_for_shadow_pre_memory = 0x80000007\n");
    const sim::BootRecord r = BootRecordOf(tb);
    // The status is optional, and an empty optional does not equal 0, so this also proves that the
    // run happened.
    EXPECT_EQ(r.outcome.preMemoryStatus, 0u);
    EXPECT_FALSE(r.outcome.postMemoryStatus);
    // This has to be fatal, because the lines below index the first element.
    ASSERT_EQ(r.outcome.notRun.size(), 1u);
    EXPECT_EQ(r.outcome.notRun[0].name, "post-memory run");
    EXPECT_NE(r.outcome.notRun[0].why.find("RegisterForShadow returned 0x80000007"),
              std::string::npos)
        << r.outcome.notRun[0].why;
    const json j = json::parse(sim::RecordJson(r, false));
    EXPECT_TRUE(j["entry_status"]["post_memory"].is_null()) << j["entry_status"];
    EXPECT_EQ(j["runs_not_run"][0]["name"], "post-memory run");
    const std::string text = sim::RenderText(r);
    EXPECT_NE(text.find("from flash and nothing (the run did not happen) from memory"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  post-memory run: did not run: RegisterForShadow returned 0x80000007"),
              std::string::npos)
        << text;
    EXPECT_NE(sim::VerdictOf(r).summary.find("the post-memory run did not happen"),
              std::string::npos);
}

TEST(RecordTest, AStoppedBootIsARecordThatSaysWhereItStopped) {
    TestBoard tb("[sideband_bridge]\npresent = false\n");
    // The limit has to be lowered before the boot. At 1000 identical accesses the wait is cut off,
    // and the boot ends as a stopped outcome.
    tb.platform().bounds.identicalAccesses = 1000; // the module would wait 0x0FFFFFFF reads
    const sim::BootRecord r = BootRecordOf(tb);
    ASSERT_TRUE(r.outcome.stopped);
    EXPECT_EQ(r.outcome.stopped->run, "pre-memory run");
    EXPECT_NE(r.outcome.stopped->what.find("the module hangs"), std::string::npos);
    // The stopped run never returned and the later one never began, so both statuses stay empty
    // rather than holding an error code.
    EXPECT_FALSE(r.outcome.preMemoryStatus);
    EXPECT_FALSE(r.outcome.postMemoryStatus);
    const sim::Verdict v = sim::VerdictOf(r);
    EXPECT_EQ(v.result, sim::Verdict::Result::Stopped);
    const std::string text = sim::RenderText(r);
    // The leading newline in the pattern requires the verdict to start a line of its own.
    EXPECT_NE(text.find("\nVerdict: the boot was stopped in the pre-memory run at "),
              std::string::npos)
        << text.substr(0, 300);
    const json j = json::parse(sim::RecordJson(r, false));
    EXPECT_EQ(j["verdict"]["result"], "stopped");
    EXPECT_EQ(j["stopped"]["run"], "pre-memory run");
    EXPECT_TRUE(j["entry_status"]["pre_memory"].is_null());
}

// A small saved report with the start of its trace, as text.
const json& SmallReport() {
    // The static is filled once, so all tests in this process share one boot. Callers get a const
    // reference and have to copy it before changing anything.
    static const json report = [] {
        TestBoard tb;
        sim::BootRecord r = BootRecordOf(tb);
        r.trace.resize(40);
        // The count has to follow the cut to 40 entries, because the reader refuses a trace whose
        // length differs from trace_entries. The case that sets 41 relies on this.
        r.traceEntries = r.trace.size();
        return json::parse(sim::RecordJson(r, true));
    }();
    return report;
}

// Turns the reader's answer into a string, so that acceptance and refusal can be compared alike.
// Only RecordError counts as a refusal; another exception type passes through and fails the test.
std::string Refusal(const std::string& text) {
    try {
        sim::ReadRecordJson(text);
    } catch (const sim::RecordError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(RecordTest, TheReaderRefusesWhatIsNotAReportNamingTheMember) {
    // The unspoilt report has to be accepted first, otherwise a refusal below could come from the
    // report itself and not from the spoiling.
    ASSERT_EQ(Refusal(SmallReport().dump()), "(accepted)");
    // Each case damages one thing and expects the path of that member in the message. For example,
    // 0x100000B7F needs 33 bits, so it breaks the 32-bit limit.
    struct Case {
        std::function<void(json&)> spoil;
        std::string message;
    } cases[] = {
        {[](json& r) { r["hobs"][0] = 5; }, "hobs[0]: expected an object"},
        {[](json& r) { r["allocations"] = {"x"}; }, "allocations[0]: expected an object"},
        {[](json& r) { r["progress_codes"][2]["value"] = 0x100000B7FULL; },
         "progress_codes[2].value: expected an unsigned integer of at most 32 bits"},
        {[](json& r) { r["progress_codes"][0]["code"] = 1; },
         "progress_codes[0].code: expected the low 12 bits of value"},
        {[](json& r) { r["runs"][1]["status"] = -1; },
         "runs[1].status: expected an unsigned integer"},
        {[](json& r) { r["virtual_time_ns"] = 1.5; },
         "virtual_time_ns: expected an unsigned integer"},
        {[](json& r) { r["services"][0]["arguments"]["x"] = "y"; },
         "services[0].arguments.x: expected an unsigned integer"},
        {[](json& r) { r["trace"][3]["kind"] = "teleport"; }, "trace[3].kind: expected a kind"},
        {[](json& r) { r["trace"][3].erase("time_ns"); }, "trace[3].time_ns: missing"},
        {[](json& r) { r["trace_entries"] = 41; }, "trace: expected as many entries"},
        {[](json& r) { r.erase("final_registers"); }, "final_registers: missing"},
        {[](json& r) { r["final_registers"][0]["space"] = "ram"; },
         "final_registers[0].space: expected mmio, io, msr or cr"},
        {[](json& r) { r["hobs"] = json::object(); }, "hobs: expected an array"},
        {[](json& r) { r["schema"] = "socsim-report/1"; }, "another version of socsim"},
        {[](json& r) { r["schema"] = "other/1"; }, "not a socsim boot report"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one spoiling from showing up in the next.
        json spoilt = SmallReport();
        c.spoil(spoilt);
        const std::string refusal = Refusal(spoilt.dump());
        EXPECT_NE(refusal.find(c.message), std::string::npos) << c.message << "\n" << refusal;
    }
    // What a document cannot say twice, and nesting far past any report's.
    const std::string text = SmallReport().dump();
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct TextCase {
        std::string text, message;
    } texts[] = {
        {"[1]", "expected a JSON object"},
        {"{\"schema\": ", "not JSON (at byte 1"},
        {text.substr(0, text.size() - 1) + ",\"platform\":\"x\"}",
         "platform: the member appears twice"},
        {std::string(text).replace(text.find("\"fields\":{") + 10, 0, "\"A\":\"1\",\"A\":\"2\","),
         "hobs[0].fields: the member \"A\" appears twice"},
        {std::string(text).replace(text.find("\"fields\":{") + 10, 0, "\"deep\":" + deep + ","),
         "hobs[0].fields.deep"},
    };
    for (const TextCase& c : texts) {
        const std::string refusal = Refusal(c.text);
        EXPECT_NE(refusal.find(c.message), std::string::npos) << c.message << "\n" << refusal;
    }
    // The loop checked only the path of the deep case; this checks that the refusal also gives the
    // limit.
    EXPECT_NE(Refusal(texts[4].text).find("expected nesting at most 32 deep"), std::string::npos);
}

// Runs `work` in a child process and returns how far the child's resident memory grew above
// what it shared with this process at the start, in MiB (-1 when the work failed).
long GrowthMiBOf(const std::function<bool()>& work) {
    // The child sends its result back through this pipe, since memory it changes after the fork is
    // not seen by the parent.
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    // If fork fails, the parent's path below still works: nobody writes, the read meets the end of
    // the pipe, and the result is -1.
    if (pid == 0) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const bool ok = work();
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is a peak in KiB on Linux, so memory that the work has already freed still
        // counts, and dividing by 1024 gives MiB.
        const long growth = ok ? (after.ru_maxrss - before.ru_maxrss) / 1024 : -1;
        (void)!write(fds[1], &growth, sizeof growth);
        // _exit skips exit handlers and stdio flushing, and keeps the child from running on into
        // the remaining tests.
        _exit(0);
    }
    // The parent has to close its own write end, or the read would block forever when the child
    // dies without writing.
    close(fds[1]);
    long growth = -1;
    if (read(fds[0], &growth, sizeof growth) != sizeof growth) {
        growth = -1;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return growth;
}

// Half a million progress codes (some 17 MB of JSON) and a section list of 450 000 values,
// read into the record without a document tree: a few hundred MB at most, most of it the
// sanitizers' own bookkeeping in the test build.
TEST(RecordTest, LargeReportsAreReadWithinBoundedMemory) {
    std::string text = SmallReport().dump();
    const size_t from = text.find("\"progress_codes\":[") + 18;
    std::string codes;
    for (int i = 0; i < 500000; ++i) {
        codes += i ? ",{\"code\":0,\"value\":0,\"time_ns\":0}"
                   : "{\"code\":0,\"value\":0,\"time_ns\":0}";
    }
    // The first closing bracket after the start is taken as the end of the array, which holds as
    // long as no progress code contains a bracket.
    text.replace(from, text.find(']', from) - from, codes);
    std::string big = "\"big\":[0";
    for (int i = 1; i < 450000; ++i) {
        big += ",0";
    }
    // The new section goes in front of the existing ones, so its trailing comma needs at least one
    // section after it. The check for "big" at the front then shows that document order is kept.
    text.replace(text.find("\"sections\":{") + 12, 0, big + "],");
    // The text is built before the fork, so its pages are shared at the start and the growth
    // measures the reading.
    const long mib = GrowthMiBOf([&] {
        const sim::BootRecord r = sim::ReadRecordJson(text);
        return r.progressCodes.size() == 500000 && r.sections.front().key == "big";
    });
    // A failure gives -1, which would pass the upper limit below, so the lower limit is checked
    // too.
    EXPECT_GT(mib, 0) << "the report was not read";
    EXPECT_LT(mib, 600);
}

} // namespace
