#include "sim/Trace.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace sim {

// digits is a minimum, padded with zeros: 0x5 with 4 digits gives 0x0005, while 0x1234 with 2
// digits still gives 0x1234. The longest result, 16 digits and the prefix, fits the buffer.
std::string Hex(uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, (unsigned long long)v);
    return buf;
}

const char* AccessKindName(AccessKind kind) {
    switch (kind) {
    case AccessKind::MmioRead:
        return "mmio-read";
    case AccessKind::MmioWrite:
        return "mmio-write";
    case AccessKind::IoRead:
        return "io-read";
    case AccessKind::IoWrite:
        return "io-write";
    case AccessKind::MsrRead:
        return "msr-read";
    case AccessKind::MsrWrite:
        return "msr-write";
    case AccessKind::Cpuid:
        return "cpuid";
    case AccessKind::CrRead:
        return "cr-read";
    case AccessKind::CrWrite:
        return "cr-write";
    case AccessKind::Wbinvd:
        return "wbinvd";
    case AccessKind::ReadInterruptFlag:
        return "read-if";
    case AccessKind::DisableInterrupts:
        return "cli";
    case AccessKind::EnableInterrupts:
        return "sti";
    case AccessKind::ReadIdtBase:
        return "sidt";
    case AccessKind::Pause:
        return "pause";
    case AccessKind::Service:
        return "service";
    case AccessKind::Marker:
        return "marker";
    case AccessKind::RamRead:
        return "ram-read";
    case AccessKind::RamWrite:
        return "ram-write";
    }
    return "?";
}

namespace {

// The process's interned strings, sideband targets and service calls: appended, never moved
// (fixed chunks), so a handle reads without a lock while another thread interns.
template <class T> class Pool {
  public:
    // The id of the value, kept once; 0 is reserved for "none".
    uint32_t Intern(const T& v, size_t hash) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [it, end] = index_.equal_range(hash);
        for (; it != end; ++it) {
            if (At(it->second) == v) {
                return it->second;
            }
        }
        const uint32_t id = next_++;
        if ((id & (ChunkSize - 1)) == 0 || chunks_[id / ChunkSize].load() == nullptr) {
            if (id / ChunkSize >= MaxChunks) {
                throw std::length_error("too many distinct values in trace entries");
            }
            chunks_[id / ChunkSize].store(new T[ChunkSize], std::memory_order_release);
        }
        chunks_[id / ChunkSize].load(std::memory_order_relaxed)[id % ChunkSize] = v;
        index_.emplace(hash, id);
        return id;
    }
    const T& At(uint32_t id) const {
        return chunks_[id / ChunkSize].load(std::memory_order_acquire)[id % ChunkSize];
    }

  private:
    static constexpr uint32_t ChunkSize = 4096, MaxChunks = 1 << 12;
    std::mutex mutex_;
    std::unordered_multimap<size_t, uint32_t> index_;
    uint32_t next_ = 1;
    std::atomic<T*> chunks_[MaxChunks] = {};
};

Pool<std::string>& Strings() {
    static Pool<std::string>* pool = [] {
        auto* p = new Pool<std::string>;
        p->Intern(std::string(), std::hash<std::string_view>{}(""));
        return p;
    }();
    return *pool;
}
Pool<SidebandTarget>& SidebandTargets() {
    static auto* pool = new Pool<SidebandTarget>;
    return *pool;
}
Pool<ServiceCall>& ServiceCalls() {
    static auto* pool = new Pool<ServiceCall>;
    return *pool;
}

size_t Mix(size_t h, size_t v) {
    return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

// Models name the same few registers on every access: the last strings interned on this
// thread are looked up without the pool's lock.
struct RecentStrings {
    static constexpr size_t Size = 64;
    struct Slot {
        size_t hash = 0;
        uint32_t id = 0;
    } slots[Size];
};
thread_local RecentStrings recentStrings;

} // namespace

InternedString::InternedString(std::string_view s) {
    if (s.empty()) {
        return;
    }
    const size_t hash = std::hash<std::string_view>{}(s);
    RecentStrings::Slot& slot = recentStrings.slots[hash % RecentStrings::Size];
    if (slot.id != 0 && slot.hash == hash && Strings().At(slot.id) == s) {
        id_ = slot.id;
        return;
    }
    id_ = Strings().Intern(std::string(s), hash);
    slot = {hash, id_};
}

const std::string& InternedString::str() const {
    return Strings().At(id_);
}

SidebandRef& SidebandRef::operator=(const SidebandTarget& t) {
    size_t h = std::hash<std::string>{}(t.path);
    for (size_t v : {size_t(t.port), size_t(t.offset), size_t(t.opcode), size_t(t.functionId),
                     size_t(t.byteEnables)}) {
        h = Mix(h, v);
    }
    slot = Sideband | SidebandTargets().Intern(t, h);
    return *this;
}

const SidebandTarget& SidebandRef::operator*() const {
    return SidebandTargets().At(Index(Sideband));
}

ServiceRef ServiceRef::Make(ServiceCall call) {
    size_t h = Mix(std::hash<std::string>{}(call.name), std::hash<std::string>{}(call.outcome));
    h = Mix(h, std::hash<std::string>{}(call.guid));
    for (const auto* list : {&call.arguments, &call.results}) {
        for (const NamedValue& v : *list) {
            h = Mix(Mix(h, std::hash<std::string>{}(v.name)), size_t(v.value));
        }
    }
    ServiceRef r;
    r.slot = Service | ServiceCalls().Intern(call, h);
    return r;
}

const ServiceCall* ServiceRef::get() const {
    const uint32_t i = Index(Service);
    return i == 0 ? nullptr : &ServiceCalls().At(i);
}

MarkerRef& MarkerRef::operator=(InternedString s) {
    slot = s.empty() ? 0 : (Marker | s.id());
    return *this;
}

InternedString MarkerRef::text() const {
    InternedString s;
    if (const uint32_t i = Index(Marker)) {
        s = InternedString::FromId(i);
    }
    return s;
}

bool SameAccess(const TraceEntry& a, const TraceEntry& b) {
    return a.kind == b.kind && a.width == b.width && a.address == b.address && a.value == b.value &&
           a.device == b.device && a.note == b.note && a.registerName == b.registerName &&
           a.pci == b.pci && a.service.slot == b.service.slot && a.unclaimed == b.unclaimed &&
           a.fold == b.fold && a.LastValue() == b.LastValue();
}

namespace {
// The same register read the same way: everything but the value and the time.
bool SamePlace(const TraceEntry& a, const TraceEntry& b) {
    return a.kind == b.kind && a.width == b.width && a.address == b.address &&
           a.device == b.device && a.note == b.note && a.registerName == b.registerName &&
           a.pci == b.pci && a.sideband.slot == b.sideband.slot && a.unclaimed == b.unclaimed;
}
bool IsPlainPause(const TraceEntry& e) {
    static const InternedString cpu("cpu");
    return e.kind == AccessKind::Pause && e.count == 1 && e.fold == Fold::Run && e.width == 0 &&
           e.address == 0 && e.value == 0 && e.device == cpu && e.note.empty();
}
bool IsRead(AccessKind k) {
    return k == AccessKind::MmioRead || k == AccessKind::IoRead;
}
} // namespace

void Trace::Add(TraceEntry e) {
    if (!enabled) {
        return;
    }
    // The boot runs the same whether its RAM accesses are traced or not: they count toward
    // none of its bounds.
    if (!IsRamAccess(e.kind)) {
        ++accesses;
    }
    e.count = 1;
    e.fold = Fold::Run;
    e.lastValue = 0;
    AddFolded(e);
}

void Trace::AddFolded(const TraceEntry& e) {
    // Service calls and milestones are events of their own.
    if (entries.empty() || e.kind == AccessKind::Service || e.kind == AccessKind::Marker) {
        entries.push_back(e);
        return;
    }
    TraceEntry& last = entries.back();
    // A repeat extends a run.
    if (e.fold == Fold::Run && last.fold == Fold::Run && SameAccess(last, e)) {
        last.count += e.count;
        last.lastTimeNs = e.LastTimeNs();
        return;
    }
    // A read of the register read before the PAUSE just recorded: one more poll.
    const size_t n = entries.size();
    if (!IsRead(e.kind) || n < 2 || !IsPlainPause(last)) {
        entries.push_back(e);
        return;
    }
    TraceEntry& poll = entries[n - 2];
    const uint64_t before = poll.LastValue();
    Fold joined = Fold::Run;
    if (e.value == before && poll.fold != Fold::PausedChanging) {
        joined = Fold::PausedSame;
    } else if (e.value != before && poll.fold != Fold::PausedSame && !keepEveryReading &&
               e.value <= 0xFFFFFFFFu && poll.value <= 0xFFFFFFFFu) {
        joined = Fold::PausedChanging;
    }
    // A folded poll joins whole or not at all (when the trace split a poll, at a RAM access
    // for one, its pieces join again only where they fold the same way).
    const bool fits = joined != Fold::Run && (poll.count == 1 || poll.fold != Fold::Run) &&
                      SamePlace(poll, e) && (e.fold == Fold::Run || e.fold == joined);
    if (!fits) {
        entries.push_back(e);
        return;
    }
    entries.pop_back(); // the pause, now between two reads of the poll
    poll.fold = joined;
    poll.lastValue = uint32_t(e.value);
    poll.lastTimeNs = e.timeNs;
    ++poll.count;
    if (e.count == 1) {
        return;
    }
    // The rest of e, its accesses evenly spaced, from its second access on.
    TraceEntry rest = e;
    rest.count = e.count - 1;
    rest.timeNs = e.timeNs + (e.LastTimeNs() - e.timeNs) / (e.count - 1);
    if (rest.count == 1) {
        rest.value = e.LastValue();
        rest.fold = Fold::Run;
        rest.lastValue = 0;
    }
    if (e.fold == Fold::Run) {
        entries.push_back(rest); // reads without a pause between: a run of their own
    } else {
        poll.count += rest.count;
        poll.lastValue = uint32_t(e.LastValue());
        poll.lastTimeNs = e.LastTimeNs();
    }
}

Trace WithoutRamAccesses(const Trace& trace) {
    Trace out;
    out.accesses = trace.accesses;
    out.keepEveryReading = trace.keepEveryReading;
    for (const TraceEntry& e : trace.entries) {
        if (!IsRamAccess(e.kind)) {
            out.AddFolded(e);
        }
    }
    return out;
}

// Puts a space wherever the number of digits left is a multiple of three: 1234567 has six left
// after the 1 and three left after the 4, giving "1 234 567".
std::string GroupedCount(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) {
            out += ' ';
        }
        out += digits[i];
    }
    return out;
}

namespace {
// Builds the description at the end of a line from the parts the entry has: PCI address, sideband
// register, register name, unclaimed mark and note, with one space between them. An entry with
// none of them gives an empty string, which callers test before adding their own spacing.
std::string Where(const TraceEntry& e) {
    std::string s;
    if (e.pci) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%u:%u:%u+0x%03X", e.pci->bus, e.pci->device,
                      e.pci->function, e.pci->offset);
        s = buf;
        if (!e.pci->claimed) {
            s += " no function";
        }
    }
    auto add = [&](const std::string& part) {
        if (!part.empty()) {
            s += (s.empty() ? "" : " ") + part;
        }
    };
    if (e.sideband) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "sb 0x%02X:0x%04X via %s", e.sideband->port,
                      e.sideband->offset, e.sideband->path.c_str());
        add(buf);
    }
    add(e.registerName);
    // A PCI access that no function claimed already says "no function" above.
    if (e.unclaimed && !e.pci) {
        add("unclaimed");
    }
    add(e.note);
    return s;
}

} // namespace

// Gives the form name(guid, argument value, ...) result value: outcome. Without a guid the first
// argument follows the bracket directly, with no comma.
std::string ServiceText(const ServiceCall& c) {
    std::string s = c.name + "(" + c.guid;
    for (size_t i = 0; i < c.arguments.size(); ++i) {
        s += (i || !c.guid.empty() ? ", " : "") + c.arguments[i].name + " " +
             Hex(c.arguments[i].value);
    }
    s += ")";
    for (auto& r : c.results) {
        s += " " + r.name + " " + Hex(r.value);
    }
    if (!c.outcome.empty()) {
        s += ": " + c.outcome;
    }
    return s;
}

std::string FormatEntry(const TraceEntry& e) {
    char buf[160];
    const double ms = double(e.timeNs) / 1e6;
    switch (e.kind) {
    case AccessKind::MmioRead:
    case AccessKind::MmioWrite:
    case AccessKind::RamRead:
    case AccessKind::RamWrite:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s %u 0x%08llX = 0x%0*llX", ms,
                      AccessKindName(e.kind), e.width * 8, (unsigned long long)e.address,
                      e.width * 2, (unsigned long long)e.value);
        break;
    case AccessKind::IoRead:
    case AccessKind::IoWrite:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s %u port 0x%04llX = 0x%0*llX", ms,
                      AccessKindName(e.kind), e.width * 8, (unsigned long long)e.address,
                      e.width * 2, (unsigned long long)e.value);
        break;
    case AccessKind::MsrRead:
    case AccessKind::MsrWrite:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s msr 0x%03llX = 0x%016llX", ms,
                      AccessKindName(e.kind), (unsigned long long)e.address,
                      (unsigned long long)e.value);
        break;
    case AccessKind::Cpuid:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s leaf 0x%08llX eax 0x%08llX edx 0x%08llX",
                      ms, AccessKindName(e.kind), (unsigned long long)e.address,
                      (unsigned long long)(e.value & 0xFFFFFFFF),
                      (unsigned long long)(e.value >> 32));
        break;
    case AccessKind::CrRead:
    case AccessKind::CrWrite:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s cr%llu = 0x%08llX", ms,
                      AccessKindName(e.kind), (unsigned long long)e.address,
                      (unsigned long long)e.value);
        break;
    case AccessKind::Service:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s -> 0x%08llX", ms, AccessKindName(e.kind),
                      (unsigned long long)e.value);
        break;
    case AccessKind::Marker:
        std::snprintf(buf, sizeof buf, "%12.6f ms  ==", ms);
        break;
    default:
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s 0x%llX", ms, AccessKindName(e.kind),
                      (unsigned long long)e.value);
        break;
    }
    std::string s = buf;
    if (e.count > 1) {
        char span[64];
        std::snprintf(span, sizeof span, " times over %.3f ms",
                      double(e.lastTimeNs - e.timeNs) / 1e6);
        s += "  " + GroupedCount(e.count) + span;
        if (e.fold == Fold::PausedChanging) {
            s += ", last " + Hex(e.lastValue, e.width * 2);
        }
        if (e.fold != Fold::Run) {
            s += ", a pause between each two";
        }
    }
    if (!e.device.empty()) {
        s += "  [" + e.device + "]";
    }
    if (e.service) {
        s += "  " + ServiceText(*e.service);
    }
    if (!e.marker.empty()) {
        s += "  " + e.marker;
    }
    const std::string where = Where(e);
    if (!where.empty()) {
        s += "  " + where;
    }
    return s;
}

void FormatTrace(const std::vector<TraceEntry>& entries, bool everyEntry,
                 const std::function<void(const std::string&)>& line) {
    if (everyEntry) {
        for (auto& e : entries) {
            // A poll folded as it was recorded stays one line: its readings between the first
            // and the last are not kept.
            if (e.fold != Fold::Run) {
                line(FormatEntry(e));
                continue;
            }
            TraceEntry one = e;
            one.count = 1;
            // The accesses of a run cost the same each, so they are evenly spaced.
            const uint64_t span = e.LastTimeNs() - e.timeNs;
            for (uint64_t n = 0; n < e.count; ++n) {
                one.timeNs = e.timeNs + (e.count > 1 ? span / (e.count - 1) * n : 0);
                line(FormatEntry(one));
            }
        }
        return;
    }
    for (size_t i = 0; i < entries.size();) {
        const std::optional<Poll> poll = PollAt(entries, i, 3);
        if (!poll) {
            line(FormatEntry(entries[i]));
            ++i;
            continue;
        }
        const TraceEntry& first = entries[poll->first];
        const TraceEntry& last = entries[poll->last];
        char buf[200];
        std::snprintf(buf, sizeof buf, "%12.6f ms  %-10s %u 0x%0*llX read %s times over %.3f ms",
                      double(first.timeNs) / 1e6, AccessKindName(first.kind), first.width * 8,
                      first.kind == AccessKind::IoRead ? 4 : 8, (unsigned long long)first.address,
                      GroupedCount(poll->reads).c_str(),
                      double(last.LastTimeNs() - first.timeNs) / 1e6);
        std::string s = buf;
        s += ", first " + Hex(first.value, first.width * 2) + ", last " +
             Hex(last.LastValue(), last.width * 2);
        if (poll->pauses) {
            s += ", " + GroupedCount(poll->pauses) + " pause(s) between";
        }
        if (!first.device.empty()) {
            s += "  [" + first.device + "]";
        }
        TraceEntry place = first; // where it polled, without what the first read said
        place.note = InternedString();
        const std::string where = Where(place);
        if (!where.empty()) {
            s += "  " + where;
        }
        line(s);
        i = poll->last + 1;
    }
}

namespace {
// The trace's own entries as FindPoll reads them.
struct TraceEntryPolls {
    static bool IsRead(const TraceEntry& e) {
        return e.kind == AccessKind::MmioRead || e.kind == AccessKind::IoRead;
    }
    static bool SamePlace(const TraceEntry& e, const TraceEntry& first) {
        return e.kind == first.kind && e.width == first.width && e.address == first.address &&
               e.device == first.device;
    }
    static bool IsPause(const TraceEntry& e) { return e.kind == AccessKind::Pause; }
    static bool IsObserved(const TraceEntry& e) { return IsRamAccess(e.kind); }
    static uint64_t Count(const TraceEntry& e) { return e.count; }
    static uint64_t Value(const TraceEntry& e) { return e.value; }
    static uint64_t Pauses(const TraceEntry& e) { return e.Pauses(); }
    static uint64_t LastValue(const TraceEntry& e) { return e.LastValue(); }
    static bool EachReadChanges(const TraceEntry& e) { return e.fold == Fold::PausedChanging; }
};
} // namespace

std::optional<Poll> PollAt(const std::vector<TraceEntry>& entries, size_t at, uint64_t minReads) {
    return FindPoll(entries, at, minReads, TraceEntryPolls{});
}

} // namespace sim
