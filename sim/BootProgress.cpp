/*
 * Turns the counters a running boot publishes into one line of text, and runs the thread that
 * keeps that line current on stderr. Line() loads the shared atomics without a lock, and the
 * worker calls it through CurrentBootProgress() about every 250 ms. The mutex and condition
 * variable carry the request to stop, which the ProgressLine destructor raises before it joins the
 * thread.
 */
#include "sim/BootProgress.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace sim {

BootProgress& CurrentBootProgress() {
    static BootProgress progress;
    return progress;
}

std::string BootProgress::Line() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f ms virtual, ",
                  double(virtualNs.load(std::memory_order_relaxed)) / 1e6);
    std::string s = buf + GroupedCount(accesses.load(std::memory_order_relaxed)) + " accesses";
    // The loads are separate and relaxed, so count, kind and address may stem from different
    // publishes; that is acceptable for a display.
    const uint32_t count = lastCount.load(std::memory_order_relaxed);
    const auto kind = AccessKind(lastKind.load(std::memory_order_relaxed));
    // A wait shows as one access repeated (or one register polled) many times in a row.
    if (count > 1 && (kind == AccessKind::MmioRead || kind == AccessKind::IoRead)) {
        s += ", polling " + std::string(AccessKindName(kind)) + " " +
             Hex(lastAddress.load(std::memory_order_relaxed));
        const InternedString device =
            InternedString::FromId(lastDevice.load(std::memory_order_relaxed));
        const InternedString reg =
            InternedString::FromId(lastRegister.load(std::memory_order_relaxed));
        if (!device.empty()) {
            s += " [" + device + "]";
        }
        if (!reg.empty()) {
            s += " " + reg;
        }
        s += " (" + GroupedCount(count) + " reads)";
    }
    return s;
}

struct ProgressLine::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool printed = false;
    std::thread thread;

    void Run() {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex);
        // Quiet for the first 2 s: most boots are over long before.
        if (wake.wait_for(lock, seconds(2), [&] { return stop; })) {
            return;
        }
        do {
            const double s = duration<double>(steady_clock::now() - start).count();
            std::fprintf(stderr, "\r\033[Kbooting for %.0f s: %s", s,
                         CurrentBootProgress().Line().c_str());
            std::fflush(stderr);
            printed = true;
        } while (!wake.wait_for(lock, milliseconds(250), [&] { return stop; }));
    }
};

ProgressLine::ProgressLine(bool enabled) {
    if (!enabled || !isatty(STDERR_FILENO)) {
        return;
    }
    worker_ = std::make_unique<Worker>();
    worker_->thread = std::thread([w = worker_.get()] { w->Run(); });
}

ProgressLine::~ProgressLine() {
    if (!worker_) {
        return;
    }
    {
        // Setting stop under the mutex keeps it from falling between the worker's test of the
        // predicate and its sleep. The notify would be lost there, and the join would last until
        // the timeout, up to 2 s in the quiet start.
        std::lock_guard<std::mutex> lock(worker_->mutex);
        worker_->stop = true;
    }
    worker_->wake.notify_all();
    worker_->thread.join();
    // The join has ended the thread, so printed can be read without the lock.
    if (worker_->printed) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

} // namespace sim
