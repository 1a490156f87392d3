/*
 * Turns a boot view into trace-event JSON. Tracks are numbered and named first, runs and devices
 * in separate maps from name to number, and those maps then place the events that follow. Runs,
 * steps and waits become slices with a duration, progress codes and accesses become instants.
 * Events are appended kind by kind and are not sorted by time.
 */
#include "tools/socsim/TimelineFile.h"

#include <map>

namespace socsim {

using nlohmann::json;

namespace {
constexpr int kPid = 1;
// Run tracks count up from 1, so the two ranges stay apart while there are fewer than 100 distinct
// run names.
constexpr int kFirstDeviceTid = 100;

// The format counts time in microseconds; virtual time is kept to the nanosecond.
double Us(uint64_t ns) {
    // The fraction keeps the nanoseconds: 1500 ns becomes 1.5.
    return double(ns) / 1000.0;
}

json Metadata(const char* name, int tid, const json& args) {
    return {{"name", name}, {"ph", "M"}, {"pid", kPid}, {"tid", tid}, {"ts", 0}, {"args", args}};
}

// Requires from <= to, since the unsigned difference would otherwise wrap to a huge duration.
json Slice(const std::string& name, const char* cat, uint64_t from, uint64_t to, int tid,
           json args) {
    return {{"name", name},         {"cat", cat},  {"ph", "X"},  {"ts", Us(from)},
            {"dur", Us(to - from)}, {"pid", kPid}, {"tid", tid}, {"args", std::move(args)}};
}

// The scope "t" confines the mark to its own track.
json Instant(const std::string& name, const char* cat, uint64_t at, int tid, json args) {
    return {{"name", name}, {"cat", cat},  {"ph", "i"},  {"s", "t"},
            {"ts", Us(at)}, {"pid", kPid}, {"tid", tid}, {"args", std::move(args)}};
}
} // namespace

json TimelineJson(const BootView& v) {
    json events = json::array();
    events.push_back(Metadata("process_name", 0,
                              {{"name", "socsim boot: " + v.platform + " (" + v.engine + ")"}}));
    std::map<std::string, int> runTid;
    int tid = 1;
    for (const RunSpan& r : v.runs) {
        // Runs of the same name share one track, and the number advances only for a new name: runs
        // A, B, A get 1, 2, 1.
        if (runTid.count(r.name) == 0) {
            runTid[r.name] = tid;
            events.push_back(Metadata("thread_name", tid, {{"name", r.name}}));
            events.push_back(Metadata("thread_sort_index", tid, {{"sort_index", tid}}));
            ++tid;
        }
    }
    std::map<std::string, int> deviceTid;
    for (size_t i = 0; i < v.devices.size(); ++i) {
        const int t = kFirstDeviceTid + int(i);
        deviceTid[v.devices[i]] = t;
        events.push_back(Metadata("thread_name", t, {{"name", "device: " + v.devices[i]}}));
        events.push_back(Metadata("thread_sort_index", t, {{"sort_index", t}}));
    }
    auto trackOf = [&](const std::string& name) {
        // A run wins over a device of the same name. An unknown name falls back to the run that
        // sorts first by name, not the one that started first.
        if (auto it = runTid.find(name); it != runTid.end()) {
            return it->second;
        }
        if (auto it = deviceTid.find(name); it != deviceTid.end()) {
            return it->second;
        }
        return runTid.empty() ? kFirstDeviceTid : runTid.begin()->second;
    };
    // The innermost run at a time, for the progress codes.
    auto runAt = [&](uint64_t t) {
        const RunSpan* best = nullptr;
        for (const RunSpan& r : v.runs) {
            // Both ends count as inside, and the latest start wins. With an outer run 0-100 and an
            // inner one 40-60, time 60 belongs to the inner run and 61 to the outer.
            if (r.startNs <= t && t <= r.endNs && (!best || r.startNs >= best->startNs)) {
                best = &r;
            }
        }
        return best ? runTid[best->name] : (runTid.empty() ? 1 : runTid.begin()->second);
    };

    for (const RunSpan& r : v.runs) {
        events.push_back(Slice(r.name, "run", r.startNs, r.endNs, runTid[r.name],
                               {{"status", HexText(r.status, 8)}}));
    }
    for (const StepSpan& s : v.steps) {
        json args = {{"run", s.run}};
        // Zero means no code came before the step, so the argument is left out.
        if (s.code != 0) {
            args["after_progress_code"] = HexText(s.code, 3);
        }
        events.push_back(Slice(s.name, "step", s.startNs, s.endNs, trackOf(s.run), args));
    }
    for (const WaitSpan& s : v.waits) {
        events.push_back(Slice(s.name, "wait", s.startNs, s.endNs, trackOf(s.track),
                               {{"wait_ns", s.endNs - s.startNs}}));
    }
    for (const ProgressMark& p : v.progress) {
        events.push_back(Instant("progress " + HexText(p.code, 3), "progress", p.timeNs,
                                 runAt(p.timeNs),
                                 {{"code", HexText(p.code, 3)}, {"value", HexText(p.value, 8)}}));
    }
    for (const AccessView& a : v.accesses) {
        json args = {{"kind", a.kind},
                     {"width", a.width},
                     {"address", HexText(a.address)},
                     {"value", HexText(a.value)},
                     {"device", a.track},
                     {"time_ns", a.timeNs}};
        if (!a.note.empty()) {
            args["note"] = a.note;
        }
        // A folded run of polls is drawn once, at its first access; the count and last time tell
        // how far it reached.
        if (a.count > 1) {
            args["count"] = a.count;
            args["last_time_ns"] = a.lastTimeNs;
        }
        // Relies on the view's device list holding the track of every access, as operator[] would
        // give an unlisted name the number 0.
        events.push_back(Instant(a.kind + " " + HexText(a.address), "access", a.timeNs,
                                 deviceTid[a.track], std::move(args)));
    }
    return {
        {"traceEvents", std::move(events)},
        {"displayTimeUnit", "ns"},
        {"otherData",
         {{"platform", v.platform}, {"engine", v.engine}, {"virtual_time_ns", v.virtualTimeNs}}}};
}

} // namespace socsim
