/*
 * Turns a recorded boot into trace events on numbered tracks. TimelineJson first names the tracks
 * and fills the maps from run and device names to track ids, which all later lookups depend on. It
 * then adds runs, steps, waits and progress codes, and last walks the accesses once, where
 * sim::FindPoll, reading them through AccessPolls, tells which stretches fold into one slice.
 * Metadata, Slice and Instant build the events, all under one process id.
 */
#include "tools/socsim/TimelineFile.h"

#include <map>

#include "sim/Poll.h"

namespace socsim {

using nlohmann::json;

namespace {
constexpr int kPid = 1;
// Run tracks count up from 1 and device tracks from here, so the ids stay apart for up to 99
// distinct run names. The ids double as sort indexes, which places devices after runs.
constexpr int kFirstDeviceTid = 100;

// The format counts time in microseconds; virtual time is kept to the nanosecond.
double Us(uint64_t ns) {
    // Dividing as a double keeps the fraction: 1500 ns becomes 1.5.
    return double(ns) / 1000.0;
}

json Metadata(const char* name, int tid, const json& args) {
    return {{"name", name}, {"ph", "M"}, {"pid", kPid}, {"tid", tid}, {"ts", 0}, {"args", args}};
}

// Phase "X" is a complete event, a start with a duration. The subtraction is unsigned, so `to`
// must not be before `from`.
json Slice(const std::string& name, const char* cat, uint64_t from, uint64_t to, int tid,
           json args) {
    return {{"name", name},         {"cat", cat},  {"ph", "X"},  {"ts", Us(from)},
            {"dur", Us(to - from)}, {"pid", kPid}, {"tid", tid}, {"args", std::move(args)}};
}

// Phase "i" is a point in time, and scope "t" confines its mark to the one track.
json Instant(const std::string& name, const char* cat, uint64_t at, int tid, json args) {
    return {{"name", name}, {"cat", cat},  {"ph", "i"},  {"s", "t"},
            {"ts", Us(at)}, {"pid", kPid}, {"tid", tid}, {"args", std::move(args)}};
}

// The accesses of the view as sim::FindPoll reads them.
struct AccessPolls {
    static bool IsRead(const AccessView& a) { return a.kind == "mmio-read" || a.kind == "io-read"; }
    // The value is left out of the comparison, because a polled register may read differently from
    // one read to the next.
    static bool SamePlace(const AccessView& a, const AccessView& first) {
        return a.kind == first.kind && a.width == first.width && a.address == first.address &&
               a.track == first.track;
    }
    static bool IsPause(const AccessView& a) { return a.kind == "pause"; }
    static bool IsObserved(const AccessView& a) {
        return a.kind == "ram-read" || a.kind == "ram-write";
    }
    static uint64_t Count(const AccessView& a) { return a.count; }
    static uint64_t Value(const AccessView& a) { return a.value; }
    static uint64_t Pauses(const AccessView& a) { return a.pauses; }
    // A record whose reads each gave a new value keeps the final one apart; in any other record
    // the single value stands for all its reads.
    static uint64_t LastValue(const AccessView& a) {
        return a.eachReadChanges ? a.lastValue : a.value;
    }
    static bool EachReadChanges(const AccessView& a) { return a.eachReadChanges; }
};

// As many reads as the text trace folds into one line.
constexpr uint64_t kFoldedReads = 3;

// The count and last time appear only for a record that stands for several accesses. time_ns keeps
// the whole nanoseconds beside the event's microsecond time.
json AccessArgs(const AccessView& a) {
    json args = {{"kind", a.kind},
                 {"width", a.width},
                 {"address", HexText(a.address)},
                 {"value", HexText(a.value)},
                 {"device", a.track},
                 {"time_ns", a.timeNs}};
    if (!a.note.empty()) {
        args["note"] = a.note;
    }
    if (a.count > 1) {
        args["count"] = a.count;
        args["last_time_ns"] = a.lastTimeNs;
    }
    return args;
}

// The accesses from `first` to `last` (a run of one access, or a loop polling one register
// with pauses between its reads) as one slice on the register's track.
json FoldedSlice(const std::vector<AccessView>& accesses, size_t first, size_t last, uint64_t reads,
                 uint64_t pauses, int tid) {
    const AccessView& a = accesses[first];
    const AccessView& z = accesses[last];
    // Starts from the first record's details, then replaces what holds for that record alone. If
    // it counts 2 reads in a loop of 5, count becomes 5, and the single value gives way to the
    // first and last ones.
    json args = AccessArgs(a);
    args.erase("value");
    args["count"] = reads;
    args["last_time_ns"] = z.lastTimeNs;
    args["first_value"] = HexText(a.value);
    args["last_value"] = HexText(AccessPolls::LastValue(z));
    if (pauses != 0) {
        args["pauses"] = pauses;
    }
    return Slice(a.kind + " " + HexText(a.address) + " " + std::to_string(reads) + " times", "poll",
                 a.timeNs, z.lastTimeNs, tid, std::move(args));
}
} // namespace

json TimelineJson(const BootView& v, bool everyAccess) {
    json events = json::array();
    events.push_back(Metadata(
        "process_name", 0, {{"name", "socsim boot: " + v.platform + ", " + v.engine + " engine"}}));
    std::map<std::string, int> runTid;
    int tid = 1;
    for (const RunSpan& r : v.runs) {
        // Spans with the same name share a track: runs a, b, a get ids 1, 2 and 1 again, and only
        // a new name uses up an id.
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
    // A run wins over a device of the same name. An unknown name falls back to the run that sorts
    // first by name, not the earliest one, or to the first device id if there are no runs.
    auto trackOf = [&](const std::string& name) {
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
        // Of the runs that contain t, both ends included, the latest start wins, and on a tie the
        // later in the list. With runs 0-100 and 40-60, time 50 belongs to the second and 80 to
        // the first.
        const RunSpan* best = nullptr;
        for (const RunSpan& r : v.runs) {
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
        // A step with code 0 is written without the argument.
        if (s.code != 0) {
            args["after_progress_code"] = HexText(s.code, 3);
        }
        events.push_back(Slice(s.name, "step", s.startNs, s.endNs, trackOf(s.run), args));
    }
    for (const WaitSpan& s : v.waits) {
        // A wait on a device's track is a run of polls, which its own slice below shows.
        if (runTid.count(s.track) == 0 && deviceTid.count(s.track) != 0) {
            // Skipped only if the track is a device and not also a run; a wait on an unknown track
            // is kept and placed by trackOf.
            continue;
        }
        events.push_back(Slice(s.name, "wait", s.startNs, s.endNs, trackOf(s.track),
                               {{"wait_ns", s.endNs - s.startNs}}));
    }
    for (const ProgressMark& p : v.progress) {
        events.push_back(Instant("progress " + HexText(p.code, 3), "progress", p.timeNs,
                                 runAt(p.timeNs),
                                 {{"code", HexText(p.code, 3)}, {"value", HexText(p.value, 8)}}));
    }
    const std::vector<AccessView>& accesses = v.accesses;
    // The step is left to the branches, since a poll uses up several records and the others one.
    for (size_t i = 0; i < accesses.size();) {
        const AccessView& a = accesses[i];
        const std::optional<sim::Poll> poll =
            everyAccess ? std::nullopt : sim::FindPoll(accesses, i, kFoldedReads, AccessPolls{});
        if (poll) {
            events.push_back(FoldedSlice(accesses, poll->first, poll->last, poll->reads,
                                         poll->pauses, deviceTid[a.track]));
            // RAM accesses between the reads are no part of the loop, and are kept.
            for (size_t j = poll->first + 1; j < poll->last; ++j) {
                if (AccessPolls::IsObserved(accesses[j])) {
                    events.push_back(Instant(
                        accesses[j].kind + " " + HexText(accesses[j].address), "access",
                        accesses[j].timeNs, deviceTid[accesses[j].track], AccessArgs(accesses[j])));
                }
            }
            // Resumes after the whole loop, so its reads and pauses do not appear a second time as
            // events of their own.
            i = poll->last + 1;
        } else if (a.count > 1 && a.lastTimeNs > a.timeNs) {
            // One record holding a run of accesses, passed as both first and last. If all of them
            // fell at the same time the slice would have no length, so such a record becomes an
            // instant below, with its count in the arguments.
            events.push_back(FoldedSlice(accesses, i, i, a.count, a.pauses, deviceTid[a.track]));
            ++i;
        } else {
            events.push_back(Instant(a.kind + " " + HexText(a.address), "access", a.timeNs,
                                     deviceTid[a.track], AccessArgs(a)));
            ++i;
        }
    }
    // displayTimeUnit affects only how a viewer shows times; the ts and dur values stay in
    // microseconds.
    return {
        {"traceEvents", std::move(events)},
        {"displayTimeUnit", "ns"},
        {"otherData",
         {{"platform", v.platform}, {"engine", v.engine}, {"virtual_time_ns", v.virtualTimeNs}}}};
}

} // namespace socsim
