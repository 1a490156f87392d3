// Where a boot is, for a line of progress on another thread: the platform that records an
// access publishes it here, and ProgressLine shows it once a boot runs long.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/Trace.h"

namespace sim {

struct BootProgress {
    std::atomic<uint64_t> accesses{0};
    std::atomic<uint64_t> virtualNs{0};
    // The last entry of the trace: what it is, where, and how many accesses it folds.
    std::atomic<uint64_t> lastAddress{0};
    std::atomic<uint32_t> lastKind{0};
    std::atomic<uint32_t> lastCount{0};
    std::atomic<uint32_t> lastDevice{0};   // an InternedString id
    std::atomic<uint32_t> lastRegister{0}; // an InternedString id

    void Publish(const TraceEntry& last, uint64_t accessCount, uint64_t timeNs) {
        accesses.store(accessCount, std::memory_order_relaxed);
        virtualNs.store(timeNs, std::memory_order_relaxed);
        lastAddress.store(last.address, std::memory_order_relaxed);
        lastKind.store(uint32_t(last.kind), std::memory_order_relaxed);
        lastCount.store(last.count, std::memory_order_relaxed);
        lastDevice.store(last.device.id(), std::memory_order_relaxed);
        lastRegister.store(last.registerName.id(), std::memory_order_relaxed);
    }
    // "12.345 ms virtual, 1 234 567 accesses, polling io 0x408 [pm-timer] PM timer (50 002 reads)"
    std::string Line() const;
};
// The process's boot in progress (the last one to record an access when several run at once).
BootProgress& CurrentBootProgress();

// A line on stderr that says where the boot is, updated in place, from 2 s of host time on, and
// only while stderr is a terminal; cleared when the object goes.
class ProgressLine {
  public:
    explicit ProgressLine(bool enabled);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

  private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

} // namespace sim
