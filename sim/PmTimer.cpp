// The ACPI power-management timer at I/O port 0x408: a 24-bit counter at 3579545 Hz of the
// platform's virtual time, and the report of how long the root-port reset step waited on it.
//
//   [pm_timer]
//   present = true     # false: nothing answers at 0x408 (reads all ones)
//   start = 0          # the reading at virtual time 0, so a wrap can be placed anywhere
//   stopped = false    # true: the counter holds its start value for good
//   stop_after_ns = 0  # non-zero: the counter counts until this virtual time, then holds
//   step_back_at_ns = 50000000  # from this virtual time on the counter reads step_back_by
//   step_back_by = 35795        # ticks less than it would, and counts on from there
//
// The counter reads start + floor(time_ns * 3579545 / 10^9), modulo 2^24; bits 31:24 read 0.
#include <cstdio>
#include <cstring>

#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/Records.h"

namespace sim {

namespace {
constexpr uint16_t TimerPort = 0x408;
constexpr uint64_t TimerHz = 3579545;
constexpr uint32_t CounterMask = 0xFFFFFF;
constexpr uint32_t ProgressRootPortPolicy = 0xB10;

class PmTimer : public IoDevice {
  public:
    PmTimer(Platform& p, uint32_t start, bool stopped, uint64_t stopAfterNs, uint32_t mask)
        : platform_(p), start(start & mask), stopped(stopped), stopAfterNs(stopAfterNs),
          mask(mask) {}

    bool SteppedBack() const { return stepBackBy != 0 && platform_.timeNs >= stepBackAtNs; }
    bool Holding() const {
        return stopped || (stopAfterNs != 0 && platform_.timeNs >= stopAfterNs);
    }
    uint32_t Counter() const {
        if (stopped) {
            return start;
        }
        const uint64_t ns =
            stopAfterNs != 0 && platform_.timeNs > stopAfterNs ? stopAfterNs : platform_.timeNs;
        const unsigned __int128 ticks = (unsigned __int128)ns * TimerHz / 1000000000u;
        const uint64_t back = SteppedBack() ? stepBackBy : 0;
        return uint32_t((start + uint64_t(ticks) - back) & mask);
    }
    uint64_t IoRead(uint16_t port, unsigned width, std::string& note) override {
        const uint32_t v = Counter();
        ++reads;
        static const InternedString name("PM timer"); // interned once: a poll reads it often
        AccessInProgress().registerName = name;
        if (Holding()) {
            note = "stopped";
        } else if (SteppedBack()) {
            note = "stepped back";
        }
        (void)width;
        return uint64_t(v) >> (8 * (port - TimerPort));
    }
    void IoWrite(uint16_t, unsigned, uint64_t, std::string& note) override {
        note = "ignored: the PM timer is read-only";
    }

    Platform& platform_;
    uint32_t start;
    bool stopped;
    uint64_t stopAfterNs;
    uint32_t mask; // 24 or 32 bits
    uint64_t stepBackAtNs = 0;
    uint32_t stepBackBy = 0; // 0: the counter never steps back
    uint64_t reads = 0;
};

uint64_t TicksToNs(uint64_t ticks) {
    return ticks * 1000000000ull / TimerHz;
}

// The wait of the root-port step: the timer reads between its progress code 0xB10 and the
// next progress code, from the first to the last.
void Report(Board& board, const PmTimer& timer, std::vector<ReportSection>& out) {
    ReportSection r{"pm_timer", "Power-management timer (port 0x408)", ReportValue::Record()};
    r.data.Add("start", ReportValue::Hex(timer.start, 6));
    r.data.Add("stopped", ReportValue::Flag(timer.stopped));
    if (!timer.stopped && timer.stopAfterNs != 0) {
        r.data.Add("stops_at_ns", ReportValue::Ns(timer.stopAfterNs));
    }
    if (timer.stepBackBy != 0) {
        r.data.Add("steps_back_at_ns", ReportValue::Ns(timer.stepBackAtNs));
        r.data.Add("steps_back_by", ReportValue::Dec(timer.stepBackBy));
    }
    r.data.Add("reads", ReportValue::Dec(timer.reads));

    bool inStep = false, stepSeen = false;
    uint64_t reads = 0, firstNs = 0, lastNs = 0;
    uint32_t firstValue = 0, lastValue = 0;
    for (auto& e : board.platform->trace.entries) {
        if (e.kind == AccessKind::IoWrite && e.address == 0x80) {
            if (inStep) {
                break;
            }
            inStep = (e.value & 0xFFF) == ProgressRootPortPolicy;
            stepSeen = stepSeen || inStep;
            continue;
        }
        if (inStep && e.kind == AccessKind::IoRead && e.address == TimerPort && e.width == 4) {
            if (reads == 0) {
                firstNs = e.timeNs;
                firstValue = uint32_t(e.value);
            }
            reads += e.count;
            lastNs = e.LastTimeNs();
            lastValue = uint32_t(e.LastValue());
        }
    }
    // None when the step did not run (no progress code 0xB10).
    ReportValue w;
    if (stepSeen && reads == 0) {
        w.Add("wait_ns", ReportValue::Ns(0));
        w.Add("ticks", ReportValue::Dec(0));
        w.Add("timer_reads", ReportValue::Dec(0));
    } else if (stepSeen) {
        w.Add("wait_ns", ReportValue::Ns(lastNs - firstNs));
        w.Add("ticks", ReportValue::Dec((lastValue - firstValue) & timer.mask));
        w.Add("timer_reads", ReportValue::Dec(reads));
        w.Add("from_ns", ReportValue::Ns(firstNs));
        w.Add("to_ns", ReportValue::Ns(lastNs));
        w.Add("first_reading", ReportValue::Hex(firstValue, 6));
        w.Add("last_reading", ReportValue::Hex(lastValue, 6));
        const RecordLayout& layout = records::RootPortResetConfig;
        const RecordField& field = layout.Field("DelayStartTicks");
        if (const uint8_t* policy = FindPolicyBlock(board, guids::RootPortPolicyPpi,
                                                    guids::RootPortResetConfig, field.End())) {
            // 0: none recorded, the wait counts from the pre-delay writes.
            const uint32_t delayStart =
                uint32_t(RecordView(layout, policy, field.End()).Get(field.name));
            w.Add("delay_start_ticks", ReportValue::Hex(delayStart, 6));
            if (delayStart != 0) {
                w.Add("since_delay_start_ns",
                      ReportValue::Ns(TicksToNs((lastValue - delayStart) & timer.mask)));
            }
        }
    }
    r.data.Add("root_port_wait", std::move(w));
    out.push_back(std::move(r));
}
} // namespace

void AddPmTimer(Board& board, const ConfigSection& root) {
    const ConfigSection s = root.Section("pm_timer");
    if (!s.Bool("present", true)) {
        return;
    }
    Platform& p = *board.platform;
    const uint64_t bits = s.Uint("bits", 24, 32);
    if (bits != 24 && bits != 32) {
        s.Fail("bits", "24 or 32 (the counter's width)");
    }
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : CounterMask;
    auto* timer = p.AddDevice(
        std::make_unique<PmTimer>(p, uint32_t(s.Uint("start", 0, mask)), s.Bool("stopped", false),
                                  s.Uint("stop_after_ns", 0, ~uint64_t(0)), mask));
    // A timer that steps back once: the counter is set back by the given ticks at that time.
    if (auto at = s.OptionalUint("step_back_at_ns")) {
        if (!s.Has("step_back_by")) {
            s.Fail("step_back_by", "the ticks the counter steps back by at step_back_at_ns");
        }
        timer->stepBackAtNs = *at;
        timer->stepBackBy = uint32_t(s.Uint("step_back_by", 0, mask));
        if (timer->stepBackBy == 0) {
            s.Fail("step_back_by", "1 to " + Hex(mask) + " ticks (leave both keys out for none)");
        }
    } else if (s.Has("step_back_by")) {
        s.Fail("step_back_at_ns", "step_back_at_ns with step_back_by");
    }
    p.MapIo("pm-timer", TimerPort, 4, timer);
    board.reporters.push_back(
        [timer](Board& b, std::vector<ReportSection>& out) { Report(b, *timer, out); });
}

} // namespace sim
