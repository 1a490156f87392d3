// The ACPI power-management timer at I/O port 0x408: a 24-bit counter at 3579545 Hz of the
// platform's virtual time, and the report of how long the root-port reset step waited on it.
//
//   [pm_timer]
//   present = true     # false: nothing answers at 0x408 (reads all ones)
//   start = 0          # the reading at virtual time 0, so a wrap can be placed anywhere
//   stopped = false    # true: the counter holds its start value for good
//   stop_after_ns = 0  # non-zero: the counter counts until this virtual time, then holds
//
// The counter reads start + floor(time_ns * 3579545 / 10^9), modulo 2^24; bits 31:24 read 0.
#include <cstdio>
#include <cstring>

#include "sim/Devices.h"
#include "sim/Guids.h"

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
        return uint32_t((start + uint64_t(ticks)) & mask);
    }
    uint64_t IoRead(uint16_t port, unsigned width, std::string& note) override {
        const uint32_t v = Counter();
        ++reads;
        AccessInProgress().registerName = "PM timer";
        if (Holding()) {
            note = "stopped";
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
    uint64_t reads = 0;
};

std::string Ms(uint64_t ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f ms", double(ns) / 1e6);
    return buf;
}

uint64_t TicksToNs(uint64_t ticks) {
    return ticks * 1000000000ull / TimerHz;
}

// The wait of the root-port step: the timer reads between its progress code 0xB10 and the
// next progress code, from the first to the last.
void Report(Board& board, const PmTimer& timer, std::vector<ReportSection>& out) {
    ReportSection r{"pm_timer", "Power-management timer (port 0x408)", {}, {}};
    r.data["start"] = timer.start;
    r.data["stopped"] = timer.stopped;
    r.data["reads"] = timer.reads;
    r.lines.push_back("counter started at " + Hex(timer.start, 6) +
                      (timer.stopped ? ", stopped" : ", counting at 3579545 Hz") +
                      (!timer.stopped && timer.stopAfterNs != 0
                           ? " until " + Ms(timer.stopAfterNs) + " of virtual time"
                           : "") +
                      "; " + std::to_string(timer.reads) + " read(s) in the boot");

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
            lastValue = uint32_t(e.value);
        }
    }
    nlohmann::json w;
    if (!stepSeen) {
        r.lines.push_back("root-port reset wait: the step did not run (no progress code 0xB10)");
        w = nullptr;
    } else if (reads == 0) {
        r.lines.push_back("root-port reset wait: none (the timer was not read)");
        w = {{"wait_ns", 0}, {"ticks", 0}, {"timer_reads", 0}};
    } else {
        const uint32_t ticks = (lastValue - firstValue) & timer.mask;
        r.lines.push_back("root-port reset wait: " + Ms(lastNs - firstNs) + " of virtual time (" +
                          std::to_string(ticks) + " ticks over " + std::to_string(reads) +
                          " timer reads), from " + Ms(firstNs) + " to " + Ms(lastNs));
        w = {{"wait_ns", lastNs - firstNs}, {"ticks", ticks},  {"timer_reads", reads},
             {"from_ns", firstNs},          {"to_ns", lastNs}, {"first_reading", firstValue},
             {"last_reading", lastValue}};
        const uint8_t* policy =
            FindPolicyBlock(board, guids::RootPortPolicyPpi, guids::RootPortResetConfig, 0x68);
        const bool found = policy != nullptr;
        uint32_t delayStart = 0;
        if (found) {
            std::memcpy(&delayStart, policy + 0x64, sizeof delayStart);
        }
        if (found && delayStart != 0) {
            const uint64_t since = TicksToNs((lastValue - delayStart) & timer.mask);
            r.lines.push_back("delay start recorded by the platform at tick " + Hex(delayStart, 6) +
                              "; " + Ms(since) + " had passed since then at the last reading");
            w["delay_start_ticks"] = delayStart;
            w["since_delay_start_ns"] = since;
        } else if (found) {
            r.lines.push_back("no delay start recorded (DelayStartTicks 0): the wait counts "
                              "from the pre-delay writes");
            w["delay_start_ticks"] = 0;
        }
    }
    r.data["root_port_wait"] = w;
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
    p.MapIo("pm-timer", TimerPort, 4, timer);
    board.reporters.push_back(
        [timer](Board& b, std::vector<ReportSection>& out) { Report(b, *timer, out); });
}

} // namespace sim
