/*
 * Derives fault cases from what a fault-free boot was seen to do, and writes each as TOML settings
 * laid over the platform. EnumerateCases runs the Builder's methods over one trace; each turns the
 * accesses it recognises into points, gives every point its kinds of fault and appends to one
 * shared list, sorted by id at the end. PairCases then joins those single faults two by two,
 * dropping pairs whose overlays Combine refuses. An overlay stays structured data until
 * OverlayText renders it, because a fault's array entries have to be written ahead of the
 * platform's own. CaseFileText puts the base platform and a description before that text.
 */
#include "tools/socsim/SweepCases.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "sim/Trace.h"

namespace socsim::sweep {

namespace {

using sim::Hex;
// Decimal form, used for call numbers, counts and nanosecond times, both in ids and as TOML
// integers.
std::string Dec(uint64_t v) {
    return std::to_string(v);
}

// EFI status codes in their 32-bit form: the top bit marks an error and the low bits number it, so
// 0x8000000E is error 14.
constexpr uint32_t NotFound = 0x8000000E, DeviceError = 0x80000007, OutOfResources = 0x80000009;

// A case is long when a sideband wait runs to the module's bound (a quarter of a billion reads);
// the timer's and the mailbox's bounds are short enough to be run always.
struct Kind {
    // Becomes the last part of the case's id after the "/", so it must be unique among the kinds
    // of one point.
    std::string name;
    Overlay overlay;
    bool longCase = false;
};

// An overlay that states some settings of one table; it leaves replaceTables empty, so the
// platform's other settings of that table stay in force.
Overlay Table(const std::string& table, Settings s) {
    Overlay o;
    o.tables[table] = std::move(s);
    return o;
}

// A part switched off: the platform's other settings of it are left out (`replace`).
Overlay Whole(const std::string& table, Settings s) {
    // Combine reads the replaceTables entry too: it refuses to pair this overlay with one that has
    // settings in the same table or in a table below it.
    Overlay o = Table(table, std::move(s));
    o.replaceTables.push_back(table);
    return o;
}

// "LocatePpi" -> "locate-ppi".
std::string PointName(const std::string& service) {
    // Each capital after the first character gets its own hyphen, so "GetHobList" gives
    // "get-hob-list", while a run such as "HOB" would give "h-o-b".
    std::string out;
    for (char c : service) {
        if (c >= 'A' && c <= 'Z') {
            if (!out.empty()) {
                out += '-';
            }
            out += char(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// Looks a value up by name among the call's arguments, or among its results when `result` is set.
// A missing name gives 0, which a caller cannot tell from a value that is really 0.
uint64_t Argument(const sim::ServiceCall& call, const std::string& name, bool result = false) {
    for (const sim::NamedValue& v : result ? call.results : call.arguments) {
        if (v.name == name) {
            return v.value;
        }
    }
    return 0;
}

// The kinds of fault a service call can be given by its call number.
std::vector<Kind> ServiceKinds(const std::string& service, uint64_t n, bool firstRun) {
    // A TOML list of one number, "[3]" for the third call. Combine relies on the brackets to merge
    // two such lists into one.
    const std::string calls = "[" + Dec(n) + "]";
    if (service == "LocatePpi") {
        return {{"not-found", Table("pei_core", {{"locate_ppi_fail_calls", calls}})},
                {"device-error", Table("pei_core", {{"locate_ppi_fail_calls", calls},
                                                    {"locate_ppi_fail_status", Hex(DeviceError)}})},
                {"null-ppi", Table("pei_core", {{"locate_ppi_null_calls", calls}})}};
    }
    if (service == "CreateHob") {
        return {{"out-of-resources", Table("pei_core", {{"create_hob_fail_calls", calls}})},
                {"device-error", Table("pei_core", {{"create_hob_fail_calls", calls},
                                                    {"create_hob_fail_status", Hex(DeviceError)}})},
                {"outside-ram", Table("pei_core", {{"create_hob_outside_ram_calls", calls}})}};
    }
    if (service == "AllocatePages") {
        return {
            {"out-of-resources", Table("pei_core", {{"allocate_pages_fail_calls", calls}})},
            {"device-error", Table("pei_core", {{"allocate_pages_fail_calls", calls},
                                                {"allocate_pages_fail_status", Hex(DeviceError)}})},
            {"outside-ram", Table("pei_core", {{"allocate_pages_outside_ram_calls", calls}})}};
    }
    if (service == "NotifyPpi") {
        return {
            {"out-of-resources", Table("pei_core", {{"notify_ppi_fail_calls", calls}})},
            {"device-error", Table("pei_core", {{"notify_ppi_fail_calls", calls},
                                                {"notify_ppi_fail_status", Hex(DeviceError)}})}};
    }
    if (service == "RegisterForShadow") {
        // Before memory a refusal means no run from memory; after it, any status but
        // already-started makes the copy in memory take itself for the run from flash.
        const std::string key =
            firstRun ? "register_for_shadow_pre_memory" : "register_for_shadow_post_memory";
        // These keys name the phase and not a call number, so `calls` plays no part here, and
        // every call after the first gets the same two overlays under its own point.
        if (firstRun) {
            return {{"out-of-resources", Table("pei_core", {{key, Hex(OutOfResources)}})},
                    {"not-found", Table("pei_core", {{key, Hex(NotFound)}})}};
        }
        return {{"success", Table("pei_core", {{key, "0"}})},
                {"device-error", Table("pei_core", {{key, Hex(DeviceError)}})}};
    }
    if (service == "GetHobList") {
        return {{"device-error", Table("pei_core", {{"get_hob_list_status", Hex(DeviceError)}})},
                {"null-list", Table("pei_core", {{"get_hob_list_null", "true"}})}};
    }
    // Without kinds Add appends nothing, so a service not listed above is counted by Services but
    // yields no case.
    return {};
}

// The tables of an array of tables of the platform, as settings, in order.
std::vector<Settings> PlatformArray(const sim::ConfigDocument& doc, const std::string& array) {
    // The document lists its settings flat, with keys such as "ipc_mailbox.response[1].command";
    // that one lands in element 1 under the key "command".
    std::vector<Settings> out;
    const std::string prefix = array + "[";
    for (const sim::ConfigSetting& s : doc.Settings()) {
        // The prefix ends in "[", so an array whose name merely begins with this one's does not
        // match.
        if (s.key.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // The first "]." after the prefix closes the index. A key without one is an element that
        // is no table, and is passed over.
        const size_t close = s.key.find("].", prefix.size());
        if (close == std::string::npos) {
            continue;
        }
        const size_t index = std::stoul(s.key.substr(prefix.size(), close - prefix.size()));
        // Grows the list to reach the index, so settings may come in any order; an index that
        // never appears below a higher one is left as an empty table.
        if (out.size() <= index) {
            out.resize(index + 1);
        }
        out[index].emplace_back(s.key.substr(close + 2), s.value);
    }
    return out;
}

// The first match wins, and a missing key gives the empty string, which callers use to mean "not
// stated".
std::string ValueOf(const Settings& s, const std::string& key) {
    for (auto& [k, v] : s) {
        if (k == key) {
            return v;
        }
    }
    return "";
}

// Base 0 takes both "0x408" and "1032", though a leading 0 alone would mean octal. Empty text
// counts as 0, so an unstated setting compares equal to 0; text that does not start as a number
// makes stoull throw.
uint64_t Number(const std::string& text) {
    return text.empty() ? 0 : std::stoull(text, nullptr, 0);
}

// Gathers the cases of one boot. It holds the boot by reference, so the boot must outlive it. The
// methods share no state but `cases`, and the list is sorted afterwards, so they may run in any
// order.
struct Builder {
    const FaultFreeBoot& boot;
    std::vector<FaultCase> cases;

    // Whether the platform already has a changing register there (a second is refused).
    bool Changing(const std::string& key, uint64_t where) const {
        // An entry that lacks the key is skipped before the comparison, since Number would turn
        // the missing value into 0 and match it with a register at address 0.
        for (const Settings& r : PlatformArray(*boot.document, "changing_register")) {
            if (!ValueOf(r, key).empty() && Number(ValueOf(r, key)) == where) {
                return true;
            }
        }
        return false;
    }

    void Add(const std::string& point, const std::string& group, const std::string& label,
             std::vector<Kind> kinds) {
        // One case per kind, with the id made from point and kind, as in "locate-ppi#2/null-ppi".
        // The overlays are moved out of `kinds`, which is why it is taken by value.
        for (Kind& k : kinds) {
            FaultCase c;
            c.point = point;
            c.kind = k.name;
            c.id = point + "/" + k.name;
            c.group = group;
            c.label = label;
            c.longCase = k.longCase;
            c.overlay = std::move(k.overlay);
            cases.push_back(std::move(c));
        }
    }

    std::string HobNameAt(uint64_t address) const {
        const auto it = boot.hobNames.find(address);
        return it == boot.hobNames.end() ? "" : it->second;
    }

    void Services() {
        // Calls made so far, counted separately for each service name.
        std::map<std::string, uint64_t> calls;
        for (const sim::TraceEntry& e : boot.trace->entries) {
            if (e.kind != sim::AccessKind::Service || !e.service) {
                continue;
            }
            const sim::ServiceCall& call = *e.service;
            // Counted before anything is skipped, because the fault settings address a call by
            // this number. LocatePpi, CreateHob, LocatePpi gives locate-ppi#1, create-hob#1 and
            // locate-ppi#2; a skipped count would make a later fault strike the wrong call.
            const uint64_t n = ++calls[call.name];
            std::string label = call.name + "(";
            if (!call.guid.empty()) {
                label += call.guid;
            } else if (call.name == "CreateHob") {
                label += "type " + Hex(Argument(call, "type")) + ", length " +
                         Hex(Argument(call, "length"));
                // The HOB's name is found through the address the call returned; a HOB without a
                // known name is labelled by type and length alone.
                const std::string hob = HobNameAt(Argument(call, "hob", true));
                if (!hob.empty()) {
                    label += ": " + hob;
                }
            } else if (call.name == "AllocatePages") {
                label += "memory type " + Dec(Argument(call, "memory_type"));
            }
            label += ")";
            // GetHobList's faults strike every call; the point is the service.
            const std::string point = call.name == "GetHobList"
                                          ? PointName(call.name)
                                          : PointName(call.name) + "#" + Dec(n);
            if (call.name == "GetHobList" && n > 1) {
                continue;
            }
            // The first call counts as the first run, which matters to RegisterForShadow alone:
            // its first call is taken to come before memory and later ones after it.
            Add(point, "service", label, ServiceKinds(call.name, n, n == 1));
        }
    }

    // The processor as the module finds it: the interrupt flag it saves and restores, the
    // features it asks CPUID for.
    void Processor() {
        // A feature is given faults only if the trace shows the module looking at it; a fault in
        // something never read could not change the boot.
        bool flag = false, cpuid = false;
        for (const sim::TraceEntry& e : boot.trace->entries) {
            flag = flag || e.kind == sim::AccessKind::ReadInterruptFlag;
            cpuid = cpuid || e.kind == sim::AccessKind::Cpuid;
        }
        if (flag) {
            // One point for the whole boot, however often the flag was read, because the setting
            // describes the processor's state at entry.
            Add("interrupt-flag", "cpu", "the interrupt flag at entry",
                {{"enabled-at-entry", Table("cpu", {{"interrupts_enabled", "true"}})}});
        }
        if (cpuid) {
            Add("cpu-features", "cpu", "the processor's features in CPUID",
                {{"no-sse2", Table("cpu", {{"sse2", "false"}})},
                 {"no-mtrr", Table("cpu", {{"has_mtrr", "false"}})}});
        }
    }

    // The services pointer below the IDT, read by every service call the module makes.
    void ServicesPointer() {
        // The first read of the IDT base is enough: the setting holds for the whole boot, so
        // further reads would only repeat the same case.
        for (const sim::TraceEntry& e : boot.trace->entries) {
            if (e.kind == sim::AccessKind::ReadIdtBase) {
                Add("services-pointer", "service", "the PEI services pointer below the IDT",
                    {{"null", Table("pei_core", {{"services_pointer", "0"}})}});
                return;
            }
        }
    }

    void Sideband() {
        // The values read so far from each register, by port and offset and in order. They number
        // the next read and are replayed ahead of its fault.
        std::map<std::pair<uint8_t, uint32_t>, std::vector<uint64_t>> windowReads;
        std::map<std::pair<uint8_t, uint32_t>, uint64_t> windowWrites;
        // Counted by port, opcode and offset, the same three fields the transaction rules match
        // on, so that the number here is also the number of matches a rule has seen.
        std::map<std::tuple<uint8_t, uint8_t, uint32_t>, uint64_t> transactions;
        // The transaction before the one at hand: its match, and its number among those.
        std::optional<std::pair<Settings, uint64_t>> previous;
        // Set by any access to the bridge or its window, even one that carries no sideband target;
        // it decides on the cases for the bridge as a whole below.
        bool bridge = false;
        for (const sim::TraceEntry& e : boot.trace->entries) {
            if (e.device == "sideband-bridge" || e.device == "sideband-window") {
                bridge = true;
            }
            if (!e.sideband) {
                continue;
            }
            const sim::SidebandTarget& t = *e.sideband;
            if (t.path == "window" && e.kind == sim::AccessKind::MmioRead && e.width == 4) {
                std::vector<uint64_t>& reads = windowReads[{t.port, t.offset}];
                // One trace entry may stand for several reads that saw the same value. Each gets
                // its own number here, so an entry with count 3 after two earlier reads makes
                // points #3, #4 and #5.
                for (uint32_t i = 0; i < e.count; ++i) {
                    const std::string point = "sideband-read:" + Hex(t.port, 2) + ":" +
                                              Hex(t.offset, 4) + "#" + Dec(reads.size() + 1);
                    const std::string label = "sideband register " + Hex(t.port, 2) + ":" +
                                              Hex(t.offset, 4) + " read through the window at " +
                                              Hex(e.address, 8);
                    // The register answers the fault in place of its value, the access still
                    // reaching it; the reads before this one answer what they read.
                    std::vector<Kind> kinds;
                    for (auto [name, value] :
                         {std::pair<const char*, uint64_t>{"all-ones-once", 0xFFFFFFFF},
                          {"garbage-once", 0x5A5A5A5A}}) {
                        Overlay o;
                        // One rule per earlier read, each used once. If the register read 0x10 and
                        // then 0x20, the fault on read 3 is three rules: 0x10, 0x20 and then the
                        // faulty value. Without the first two the fault would strike read 1.
                        for (uint64_t before : reads) {
                            o.arraysFirst["sideband_bridge.window_access"].push_back(
                                {{"port", Hex(t.port, 2)},
                                 {"offset", Hex(t.offset, 4)},
                                 {"read_value", Hex(before)},
                                 {"count", "1"}});
                        }
                        o.arraysFirst["sideband_bridge.window_access"].push_back(
                            {{"port", Hex(t.port, 2)},
                             {"offset", Hex(t.offset, 4)},
                             {"read_value", Hex(value)},
                             {"count", "1"}});
                        kinds.push_back({name, std::move(o)});
                    }
                    // No case is made at an address where the platform already places a changing
                    // register.
                    if (!Changing("address", e.address)) {
                        Add(point, "sideband", label, std::move(kinds));
                    }
                    // Done after the kinds are built, so that a fault replays only the reads
                    // before it, and done even when the case was left out, so that later reads
                    // keep their numbers.
                    reads.push_back(e.value);
                }
            } else if (t.path == "window" && e.kind == sim::AccessKind::MmioWrite && e.width == 4) {
                // Later writes are still counted, so that only the register's first write of the
                // boot passes the test below.
                const uint64_t n = ++windowWrites[{t.port, t.offset}];
                // A rule drops the first writes of its register: a later one alone cannot be
                // singled out.
                if (n == 1 && !Changing("address", e.address)) {
                    Overlay dropped;
                    // Count 1 limits the rule to this write; the register takes the writes that
                    // follow.
                    dropped.arraysFirst["sideband_bridge.window_access"].push_back(
                        {{"port", Hex(t.port, 2)},
                         {"offset", Hex(t.offset, 4)},
                         {"drop_writes", "true"},
                         {"count", "1"}});
                    Add("sideband-write:" + Hex(t.port, 2) + ":" + Hex(t.offset, 4) + "#1",
                        "sideband",
                        "sideband register " + Hex(t.port, 2) + ":" + Hex(t.offset, 4) +
                            " written through the window at " + Hex(e.address, 8) + " with " +
                            Hex(e.value, 8),
                        {{"dropped", std::move(dropped)}});
                }
            } else if (t.path == "messages" && e.kind == sim::AccessKind::MmioWrite) {
                // The write that starts a message transaction.
                const uint64_t n = ++transactions[{t.port, t.opcode, t.offset}];
                const std::string point = "sideband-message:" + Hex(t.port, 2) + ":" +
                                          Hex(t.offset, 4) + ":op" + Dec(t.opcode) + "#" + Dec(n);
                const std::string label = "sideband message, opcode " + Dec(t.opcode) + ", port " +
                                          Hex(t.port, 2) + ", offset " + Hex(t.offset) +
                                          ", function id " + Hex(t.functionId, 2);
                // Builds the rules that put `fault` on this transaction alone. For n = 3 they are
                // the match with count 2 and no fault, then the match with the fault and count 1.
                const auto rule = [&](Settings fault) {
                    Overlay o;
                    Settings match = {{"port", Hex(t.port, 2)},
                                      {"opcode", Dec(t.opcode)},
                                      {"offset", Hex(t.offset)}};
                    if (n > 1) { // the transactions before this one behave as before
                        Settings before = match;
                        before.emplace_back("count", Dec(n - 1));
                        o.arraysFirst["sideband_bridge.transaction"].push_back(before);
                    }
                    match.insert(match.end(), fault.begin(), fault.end());
                    match.emplace_back("count", "1");
                    o.arraysFirst["sideband_bridge.transaction"].push_back(match);
                    return o;
                };
                // Five busy reads end by themselves, so "busy-5" is an ordinary case;
                // "never-completes" holds the module until its own bound and is marked long.
                std::vector<Kind> kinds = {
                    {"error-response", rule({{"response", "1"}})},
                    {"busy-5", rule({{"busy_reads", "5"}})},
                    {"never-completes", rule({{"never_completes", "true"}}), true}};
                // The boot's first transaction has nothing before it to hang this fault on;
                // "busy-before-first-start" on the bridge point below takes that place.
                if (previous) {
                    // The bridge stays busy after the transaction before this one completed,
                    // so this one finds it busy before its start.
                    const auto after = [&](Settings fault) {
                        // Like `rule`, but matching the earlier transaction while the case keeps
                        // the point of the present one. If the earlier one was number 2 of its
                        // kind, one match passes untouched and the second leaves the bridge busy.
                        Overlay o;
                        const auto& [match, k] = *previous;
                        if (k > 1) {
                            Settings before = match;
                            before.emplace_back("count", Dec(k - 1));
                            o.arraysFirst["sideband_bridge.transaction"].push_back(before);
                        }
                        Settings r = match;
                        r.insert(r.end(), fault.begin(), fault.end());
                        r.emplace_back("count", "1");
                        o.arraysFirst["sideband_bridge.transaction"].push_back(r);
                        return o;
                    };
                    kinds.push_back({"busy-before-5", after({{"busy_after_reads", "5"}})});
                    kinds.push_back(
                        {"always-busy-before", after({{"always_busy_after", "true"}}), true});
                }
                Add(point, "sideband", label, std::move(kinds));
                // Updated only after the kinds are built, since they need the transaction before
                // this one. The match is kept without a count, because `after` adds its own.
                previous = {{{"port", Hex(t.port, 2)},
                             {"opcode", Dec(t.opcode)},
                             {"offset", Hex(t.offset)}},
                            n};
            }
        }
        // A boot that never touched the bridge gets no cases for the bridge itself.
        if (!bridge) {
            return;
        }
        // Replaces the whole table, so none of the platform's bridge settings remain beside
        // present = false. The case is marked long like the waits that never end.
        const Overlay absent = Whole("sideband_bridge", {{"present", "false"}});
        // These settings hold for the bridge as a whole rather than for one access, so they form a
        // single point without a number.
        Add("sideband-bridge", "sideband", "the sideband bridge at 0:13:0",
            {{"hidden-at-reset", Table("sideband_bridge", {{"hidden", "true"}})},
             {"bar-at-0xC0000000",
              Table("sideband_bridge", {{"bar", "0xC0000000"}, {"command", "0x0002"}})},
             {"busy-before-first-start",
              Table("sideband_bridge.message", {{"busy_before_start_reads", "5"}})},
             {"always-busy-before-start",
              Table("sideband_bridge.message", {{"always_busy_before_start", "true"}}), true},
             {"absent", absent, true}});
    }

    void Mailbox() {
        // Each pair of command and sub-command makes one point. A repeated command gets no case of
        // its own, since the fault's response carries no call number.
        std::set<std::pair<uint8_t, uint8_t>> seen;
        bool mailbox = false;
        const std::vector<Settings> responses =
            PlatformArray(*boot.document, "ipc_mailbox.response");
        for (const sim::TraceEntry& e : boot.trace->entries) {
            if (e.device != "ipc-mailbox") {
                continue;
            }
            // Any access to the device counts, including one to its PCI configuration, so the
            // cases for the mailbox as a whole are made even when no command was sent.
            mailbox = true;
            // The command word at offset 0 of the mailbox: writing it sends the command.
            if (e.kind != sim::AccessKind::MmioWrite || e.pci || (e.address & 0xFFF) != 0) {
                continue;
            }
            // The command is the low byte and the sub-command bits 12 to 15: a written 0x20A5 is
            // command 0xA5, sub-command 2.
            const uint8_t command = uint8_t(e.value), sub = uint8_t((e.value >> 12) & 0xF);
            if (!seen.insert({command, sub}).second) {
                continue;
            }
            const std::string point = "ipc-command:" + Hex(command, 2) + "/" + Dec(sub);
            // The platform's own answer to the command, if it has one, with the fault added;
            // it goes first, so the platform's others for this command are left out.
            Settings own = {{"command", Hex(command, 2)}, {"sub_command", Dec(sub)}};
            // Only a response that states no input can serve as the base, as the faulty one has to
            // answer the command whatever its input. An unstated sub_command reads as 0 and so
            // matches sub-command 0.
            for (const Settings& r : responses) {
                if (Number(ValueOf(r, "command")) == command &&
                    Number(ValueOf(r, "sub_command")) == sub && ValueOf(r, "input").empty()) {
                    own = r;
                    break;
                }
            }
            // Copies the base response without `key` and then appends the faulty value. Leaving
            // the old setting in would state the key twice in one table, which TOML does not
            // allow.
            const auto with = [&](const std::string& key, const std::string& value) {
                Settings s;
                for (auto& kv : own) {
                    if (kv.first != key) {
                        s.push_back(kv);
                    }
                }
                s.emplace_back(key, value);
                Overlay o;
                o.arraysFirst["ipc_mailbox.response"].push_back(s);
                return o;
            };
            Add(point, "mailbox",
                "IPC mailbox command " + Hex(command, 2) + " sub-command " + Dec(sub),
                {{"error", with("error", "true")},
                 {"busy-5", with("busy_reads", "5")},
                 {"status-all-ones-3", with("status_all_ones_reads", "3")},
                 {"timeout", with("never_completes", "true")}});
        }
        // These strike the device itself instead of one command, so they are added once, after the
        // scan.
        if (mailbox) {
            Add("ipc-mailbox", "mailbox", "the IPC mailbox at 0:13:1",
                {{"absent", Whole("ipc_mailbox", {{"present", "false"}})},
                 {"decode-off", Table("ipc_mailbox", {{"command", "0"}})},
                 {"bar-unprogrammed", Table("ipc_mailbox", {{"bar", "0"}})}});
        }
    }

    // The module's timed waits: a poll of the power-management timer with pauses.
    void Waits() {
        // Numbers the waits in trace order. Entries folded as a plain run are passed over below
        // and take no number.
        uint64_t n = 0;
        for (const sim::TraceEntry& e : boot.trace->entries) {
            if (e.kind != sim::AccessKind::IoRead || e.device != "pm-timer" ||
                e.fold == sim::Fold::Run) {
                continue;
            }
            const std::string point = "pm-timer-wait#" + Dec(++n);
            const std::string label = "the wait on the PM timer at " + Hex(e.timeNs / 1000) +
                                      " us, " + Dec(e.count) + " reads";
            // Holds the counter at the value the wait read first, from that moment on, so the wait
            // begins as it did fault-free and then sees no time pass.
            Overlay stalls;
            // From the wait's first reading on, the timer holds.
            stalls.arraysFirst["changing_register"].push_back({{"io_port", "0x408"},
                                                               {"from_ns", Dec(e.timeNs)},
                                                               {"from_ns_value", Hex(e.value)}});
            // The counter wraps in the middle of the wait.
            const uint64_t ticks = uint64_t(e.value) & 0xFFFFFF;
            // Puts the counter 0x100 ticks before its wrap as the wait begins, taking it to have
            // counted from 0. With a first reading of 0x1234 the start is 0xFFECCC, so the wait
            // begins at 0xFFFF00 and the 24-bit counter wraps about 72 microseconds later. The
            // mask brings the result back into range when the reading is above 0xFFFF00 and the
            // subtraction passes below zero.
            const uint64_t start = (0x1000000 - ticks - 0x100) & 0xFFFFFF;
            // The counter steps back once halfway through the wait: by 10 ms, and by more than
            // half its range, which a comparison modulo 2^24 takes for a step ahead.
            const uint64_t middle = e.timeNs + (e.LastTimeNs() - e.timeNs) / 2;
            // The timer runs at 3.579545 MHz, so 35795 ticks are 10 ms. Stepping back by 0x900000,
            // modulo 2^24, is the same as going ahead by 0x700000, or about two seconds.
            const auto back = [&](uint64_t ticks) {
                return Table("pm_timer",
                             {{"step_back_at_ns", Dec(middle)}, {"step_back_by", Hex(ticks)}});
            };
            std::vector<Kind> kinds = {{"timer-wraps", Table("pm_timer", {{"start", Hex(start)}})},
                                       {"steps-back-10ms", back(35795)},
                                       {"steps-back-over-half-range", back(0x900000)}};
            // Only the stall needs a changing register, and the platform may already have one on
            // this port. The other three faults are settings of the timer and stay available.
            if (!Changing("io_port", 0x408)) {
                kinds.push_back({"timer-stalls", stalls});
            }
            Add(point, "wait", label, std::move(kinds));
        }
        // A module that never waits on the timer gets no cases for the timer itself.
        if (n > 0) {
            Add("pm-timer", "wait", "the power-management timer at port 0x408",
                {{"absent", Whole("pm_timer", {{"present", "false"}})},
                 {"stopped", Table("pm_timer", {{"stopped", "true"}})}});
        }
    }

    // The MSRs and control registers the module writes: writes that do not stick, and MSRs
    // that read a stated value whatever they hold.
    void Registers() {
        // Sets, so a register written many times still makes one point; its faults hold for the
        // whole boot and not for one write.
        std::set<uint64_t> msrs, crs;
        for (const sim::TraceEntry& e : boot.trace->entries) {
            if (e.kind == sim::AccessKind::MsrWrite) {
                msrs.insert(e.address);
            } else if (e.kind == sim::AccessKind::CrWrite && e.address != 2) {
                // CR2 is left out by the test above: it holds the address of a page fault and
                // controls nothing.
                crs.insert(e.address);
            }
        }
        for (uint64_t msr : msrs) {
            // Each fault is an entry of an array that names its MSR, so faults on two MSRs can be
            // paired: Combine lists both entries.
            const auto fault = [&](const std::string& key, const std::string& value) {
                Overlay o;
                o.arraysFirst["cpu.msr_fault"].push_back({{"msr", Hex(msr)}, {key, value}});
                return o;
            };
            Add("msr:" + Hex(msr, 3), "cpu", "MSR " + Hex(msr, 3) + ", which the module writes",
                {{"writes-ignored", fault("ignore_writes", "true")},
                 {"reads-zero", fault("read_value", "0")}});
        }
        for (uint64_t cr : crs) {
            // The register is given as a list, so that a pair of these cases merges: [0] and [4]
            // become [0, 4].
            Add("control-register:cr" + Dec(cr), "cpu",
                "CR" + Dec(cr) + ", which the module writes",
                {{"writes-ignored", Table("cpu", {{"ignore_cr_writes", "[" + Dec(cr) + "]"}})}});
        }
    }

    // RAM that another agent rewrites under the module: the DebugUnitHob fields the window
    // module fills in, and the policy blocks the module reads.
    void RamChanges() {
        // Puts together one ram_change entry from three parts: where the field is, the value
        // written to it and the moment it is written.
        const auto change = [](Settings where, const std::string& value, Settings when) {
            Settings s = std::move(where);
            s.emplace_back("value", value);
            s.insert(s.end(), when.begin(), when.end());
            Overlay o;
            o.arraysFirst["ram_change"].push_back(std::move(s));
            return o;
        };
        // Looks for the HOB by the start of its name, so a name with something after
        // "DebugUnitHob" counts as well.
        bool hob = false;
        for (auto& [address, name] : boot.hobNames) {
            hob = hob || name.compare(0, 12, "DebugUnitHob") == 0;
        }
        // Stays 0 when the module writes no MSR, and the case timed by it is then left out.
        uint64_t firstMsrWriteNs = 0;
        std::map<std::string, uint64_t> locatedNs;
        for (const sim::TraceEntry& e : boot.trace->entries) {
            if (e.kind == sim::AccessKind::MsrWrite && firstMsrWriteNs == 0) {
                firstMsrWriteNs = e.timeNs;
            }
            if (e.kind == sim::AccessKind::Service && e.service && e.service->name == "LocatePpi" &&
                e.value == 0) {
                // A status of 0 is success. emplace keeps an existing entry, so this is the time
                // of the first successful lookup of each PPI.
                locatedNs.emplace(e.service->guid, e.timeNs);
            }
        }
        if (hob) {
            for (auto [field, moved] :
                 {std::pair<const char*, const char*>{"Window0Base", "0x7A000000"},
                  {"Window1Base", "0x7B000000"}}) {
                // Values are written to the TOML text as they stand, so a string has to carry its
                // own quotes here.
                const Settings where = {{"hob", "\"DebugUnitHob\""},
                                        {"field", std::string("\"") + field + "\""}};
                std::vector<Kind> kinds = {
                    {"moved-between-runs", change(where, moved, {{"between_runs", "true"}})},
                    {"zero-between-runs", change(where, "0", {{"between_runs", "true"}})}};
                // Needs a moment inside the update, and the first MSR write supplies it; without
                // one there is no time to state.
                if (firstMsrWriteNs != 0) {
                    // After the notification has read the HOB, while it programs the MTRRs.
                    kinds.push_back({"moved-during-mtrr-update",
                                     change(where, moved, {{"at_ns", Dec(firstMsrWriteNs)}})});
                }
                Add(std::string("ram:DebugUnitHob.") + field, "ram",
                    std::string("DebugUnitHob's ") + field + ", which the window module writes",
                    std::move(kinds));
            }
        }
        // A policy field to change: the block that holds it, the PPI whose table has that block,
        // the field's name and the value written over it.
        struct Block {
            const char* name;
            const char* ppi;
            const char* field;
            const char* value;
        };
        const Block blocks[] = {
            {"DebugUnitConfig", "SiliconPolicyPpi", "EnableMode", "0"},
            {"GraphicsConfig", "SiliconPolicyPpi", "GraphicsEnable", "0"},
            {"RootPortResetConfig", "RootPortPolicyPpi", "SkipResetSequence", "1"}};
        for (const Block& b : blocks) {
            // The change is timed by the lookup of the block's PPI, so without a successful lookup
            // there is no case.
            const auto found = locatedNs.find(b.ppi);
            // Looks for a RAM record whose name ends in the block's name with something before it,
            // as in "silicon policy DebugUnitConfig". The test on the sizes also keeps the
            // subtraction from going below zero.
            const bool read = std::any_of(
                boot.ramRecords.begin(), boot.ramRecords.end(), [&](const sim::RamRecord& r) {
                    return r.name.size() > std::strlen(b.name) &&
                           r.name.compare(r.name.size() - std::strlen(b.name), std::string::npos,
                                          b.name) == 0;
                });
            if (found == locatedNs.end() || !read) {
                continue;
            }
            const Settings where = {{"policy_block", std::string("\"") + b.name + "\""},
                                    {"field", std::string("\"") + b.field + "\""}};
            // Two moments for the same change: between the module's two runs, or right at the
            // first successful lookup, when the module has the PPI but has yet to use what it
            // points to.
            Add(std::string("ram:") + b.name + "." + b.field, "ram",
                std::string(b.name) + "'s " + b.field + " in the table of " + b.ppi,
                {{"changed-between-runs", change(where, b.value, {{"between_runs", "true"}})},
                 {"changed-after-lookup",
                  change(where, b.value, {{"at_ns", Dec(found->second)}})}});
        }
    }

    void PolicyAndRecords() {
        // The PPIs that were looked up with success; the policies of the others get no cases, as
        // the module never had their tables.
        std::set<std::string> located;
        bool sharedData = false;
        for (const sim::TraceEntry& e : boot.trace->entries) {
            // A policy the module found: its table and blocks are what it reads.
            if (e.kind == sim::AccessKind::Service && e.service && e.service->name == "LocatePpi" &&
                e.value == 0) {
                located.insert(e.service->guid);
            }
            if (e.device == "shared-data-pointer") {
                sharedData = true;
            }
        }
        // Ties together the names one policy goes by: the prefix of its RAM records, its PPI, the
        // key that switches the PPI off and the section of its table.
        struct Place {
            const char* recordPrefix;
            const char* ppi;
            const char* ppiKey;
            const char* tableSection;
        };
        const Place places[] = {
            {"silicon policy", "SiliconPolicyPpi", "silicon_ppi", "policy.silicon_table"},
            {"root-port policy", "RootPortPolicyPpi", "root_port_ppi", "policy.root_port_table"}};
        // From a block's name in the RAM records to its section of the configuration. A record
        // whose name is not here, and is not "table", gets no case.
        const std::map<std::string, std::string> blockSections = {
            {"DebugUnitConfig", "policy.debug_unit"},
            {"GraphicsConfig", "policy.graphics"},
            {"RootPortResetConfig", "policy.root_port"}};
        for (const Place& place : places) {
            if (located.count(place.ppi) == 0) {
                continue;
            }
            // The space belongs to the prefix, so that "silicon policy table" leaves exactly
            // "table" when it is cut off.
            const std::string prefix = std::string(place.recordPrefix) + " ";
            for (const sim::RamRecord& r : boot.ramRecords) {
                if (r.name.compare(0, prefix.size(), prefix) != 0) {
                    continue;
                }
                const std::string what = r.name.substr(prefix.size());
                if (what == "table") {
                    // Absence is set on the PPI's own key, while the other three leave the PPI in
                    // place and misstate the count or the size in its table.
                    Add(std::string("policy-table:") + place.ppi, "policy",
                        "the configuration-block table of " + std::string(place.ppi),
                        {{"ppi-absent", Table("policy", {{place.ppiKey, "false"}})},
                         {"count-zero", Table(place.tableSection, {{"block_count", "0"}})},
                         {"count-above-blocks",
                          Table(place.tableSection, {{"block_count", "0x10"}})},
                         {"size-header-only",
                          Table(place.tableSection, {{"table_size", "0x24"}})}});
                } else if (auto s = blockSections.find(what); s != blockSections.end()) {
                    // The block's faults go into its own section, so they can be paired with those
                    // of the table or of another block.
                    Add("policy-block:" + what, "policy",
                        what + " in the table of " + std::string(place.ppi),
                        {{"absent", Whole(s->second, {{"present", "false"}})},
                         {"short", Table(s->second, {{"block_size", "0x1C"}})},
                         {"size-field-zero", Table(s->second, {{"size_field", "0"}})},
                         {"wrong-guid",
                          Table(s->second,
                                {{"guid", "\"0badb10c-0000-4000-8000-000000000000\""}})}});
                }
            }
        }
        if (sharedData) {
            // "absent" fits any platform, since it replaces the whole table and with it any
            // record_address the platform states.
            std::vector<Kind> kinds = {{"absent", Whole("shared_data", {{"present", "false"}})}};
            // A record placed byte by byte takes none of the other settings.
            bool placed = false;
            for (const sim::ConfigSetting& c : boot.document->Settings()) {
                placed = placed || c.key == "shared_data.record_address";
            }
            // With a record_address in the platform, "absent" is the only kind left.
            if (!placed) {
                kinds.push_back(
                    {"pointer-all-ones", Table("shared_data", {{"pointer", "0xFFFFFFFF"}})});
                kinds.push_back(
                    {"no-parameter-block", Table("shared_data", {{"parameter_block", "false"}})});
            }
            Add("shared-data", "policy", "the shared data record behind 0xFED00148",
                std::move(kinds));
        }
    }

    // The HOB list the notification walks: what other modules may have left in it first.
    void HobWalk() {
        // Tells whether the module asked for the HOB list at all; the cases that plant a HOB for
        // it to meet depend on this.
        bool walked = false;
        for (const sim::TraceEntry& e : boot.trace->entries) {
            if (e.kind == sim::AccessKind::Service && e.service &&
                e.service->name == "GetHobList") {
                walked = true;
            }
        }
        // The room of the list up to the module's first HOB, with its end-of-list HOB: every
        // CreateHob of the module fails for want of room.
        uint64_t firstHob = 0;
        for (const sim::TraceEntry& e : boot.trace->entries) {
            if (e.kind == sim::AccessKind::Service && e.service && e.service->name == "CreateHob" &&
                e.value == 0 && firstHob == 0) {
                // The address returned by the first successful CreateHob; 0 means the module
                // created none.
                firstHob = Argument(*e.service, "hob", true);
            }
        }
        if (firstHob != 0 && !boot.hobNames.empty()) {
            // The distance from the first known HOB to the module's first one, plus the 8 bytes of
            // an end-of-list HOB. With the list at 0x1000 and the module's HOB at 0x1200 the room
            // is 0x208 bytes: full before the module adds anything. The test above keeps begin()
            // from being read on an empty map.
            const uint64_t room = firstHob - boot.hobNames.begin()->first + 8;
            Add("hobs-created", "hob", "every HOB the module creates",
                {{"bodies-not-zeroed", Table("pei_core", {{"new_hob_fill", "0xA5"}})},
                 {"no-room", Table("pei_core", {{"hob_space_bytes", Hex(room)}})}});
        }
        // Comes after the point above on purpose: a module that creates HOBs but never walks the
        // list still gets the cases for creating them.
        if (!walked) {
            return;
        }
        // Entries of arraysFirst are written ahead of the platform's own, which puts the planted
        // HOB before the others the platform states.
        const auto hob = [](Settings s) {
            Overlay o;
            o.arraysFirst["pei_core.hob"].push_back(std::move(s));
            return o;
        };
        // The length of 4 in the second kind is less than the 8 bytes of a HOB's header, so a walk
        // that trusts it steps into the middle of that header. The third is a GUID HOB, type 4,
        // with a body of four zero bytes.
        Add("hob-walk", "hob", "the HOB list the notification walks",
            {{"foreign-hob-first", hob({{"type", "0x0FFF"}, {"bytes", "[1, 2, 3, 4]"}})},
             {"short-hob-first", hob({{"type", "0x0FFF"}, {"length", "4"}})},
             {"stale-debug-unit-hob-first",
              hob({{"type", "4"},
                   {"guid", "\"794b23cb-ecce-497f-a14d-96e1afcb00e3\""},
                   {"bytes", "[0, 0, 0, 0]"}})}});
    }
};

// Whether a key can stand in TOML without quotes. The dot is let through so that dotted keys keep
// their meaning, and an empty key has to be quoted.
bool Bare(const std::string& key) {
    for (char c : key) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.')) {
            return false;
        }
    }
    return !key.empty();
}

// Values go out unchanged, so they must already be valid TOML: numbers, true or false, lists, or
// strings with their quotes.
void AppendSettings(std::string& out, const Settings& s) {
    for (auto& [k, v] : s) {
        out += (Bare(k) ? k : "\"" + k + "\"") + " = " + v + "\n";
    }
}

// Two faults in one overlay; false when they set one key to different values.
bool Combine(Overlay& into, const Overlay& other) {
    // A table one fault states whole leaves no room for the other's settings in it.
    const auto under = [](const std::string& name, const std::string& table) {
        // The dot is part of the comparison, so "ipc_mailbox.response" lies under "ipc_mailbox"
        // but a table named "ipc_mailbox2" does not.
        return name == table || name.compare(0, table.size() + 1, table + ".") == 0;
    };
    // Checks both directions, since either fault may be the one that replaces a table. This runs
    // before anything is merged; a clash of single keys is found only later, when `into` may
    // already be partly changed, so after a false the caller has to discard it.
    for (const Overlay* a : {static_cast<const Overlay*>(&into), &other}) {
        const Overlay* b = a == &into ? &other : &into;
        for (const std::string& r : a->replaceTables) {
            for (auto& [table, settings] : b->tables) {
                if (under(table, r)) {
                    return false;
                }
            }
            for (auto& [array, tables] : b->arraysFirst) {
                if (under(array, r)) {
                    return false;
                }
            }
        }
    }
    for (auto& [table, settings] : other.tables) {
        // Creates the table if `into` has none yet, so settings of different tables simply stand
        // side by side.
        Settings& mine = into.tables[table];
        for (auto& [k, v] : settings) {
            auto at =
                std::find_if(mine.begin(), mine.end(), [&](auto& kv) { return kv.first == k; });
            // A key both faults set to the same value falls through both branches and is kept
            // once.
            if (at == mine.end()) {
                mine.emplace_back(k, v);
            } else if (at->second != v) {
                // Call numbers of one fault combine: [1] and [2] make [1, 2].
                if (at->second.front() == '[' && v.front() == '[') {
                    // Drops the closing bracket of the first list and the opening one of the
                    // second. front() above needs both values to be non-empty.
                    at->second = at->second.substr(0, at->second.size() - 1) + ", " + v.substr(1);
                } else {
                    return false;
                }
            }
        }
    }
    // Array entries have no keys to clash over: those of `other` follow those already in `into`,
    // each group in its own order.
    for (auto& [array, tables] : other.arraysFirst) {
        auto& mine = into.arraysFirst[array];
        mine.insert(mine.end(), tables.begin(), tables.end());
    }
    for (const std::string& r : other.replaceTables) {
        if (std::find(into.replaceTables.begin(), into.replaceTables.end(), r) ==
            into.replaceTables.end()) {
            into.replaceTables.push_back(r);
        }
    }
    return true;
}

} // namespace

std::vector<FaultCase> EnumerateCases(const FaultFreeBoot& boot) {
    Builder b{boot, {}};
    b.Services();
    b.ServicesPointer();
    b.Processor();
    b.Sideband();
    b.Mailbox();
    b.Waits();
    b.Registers();
    b.RamChanges();
    b.PolicyAndRecords();
    b.HobWalk();
    // Ids compare as plain text, so "#10" comes before "#2". What matters is that the order is the
    // same for every run over the same cases, not that it follows the boot.
    std::sort(b.cases.begin(), b.cases.end(),
              [](const FaultCase& x, const FaultCase& y) { return x.id < y.id; });
    // The move is needed: `cases` is a member of a local and not a local itself, so a plain return
    // would copy the list.
    return std::move(b.cases);
}

// Goes through each unordered pair once, so n single cases give at most n(n-1)/2 pairs: 400
// singles up to 79,800. The halves keep the order of `singles`, so a sorted list gives each pair
// one predictable id.
std::vector<FaultCase> PairCases(const std::vector<FaultCase>& singles) {
    std::vector<FaultCase> out;
    for (size_t i = 0; i < singles.size(); ++i) {
        for (size_t j = i + 1; j < singles.size(); ++j) {
            const FaultCase& a = singles[i];
            const FaultCase& b = singles[j];
            // Kinds of one point are alternatives for the same place and are not combined.
            if (a.point == b.point) {
                continue;
            }
            FaultCase c;
            // A copy, because Combine changes its first argument and may leave it half merged; on
            // failure it is dropped together with `c`.
            c.overlay = a.overlay;
            if (!Combine(c.overlay, b.overlay)) {
                continue;
            }
            c.id = a.id + "+" + b.id;
            c.point = a.point + "+" + b.point;
            c.kind = a.kind + "+" + b.kind;
            // Two faults of one group keep its plain name, as in "cpu"; otherwise both are named,
            // as in "cpu+ram".
            c.group = a.group == b.group ? a.group : a.group + "+" + b.group;
            c.label = a.label + "; " + b.label;
            // One long half is enough to make the pair long.
            c.longCase = a.longCase || b.longCase;
            // The ids of the two single cases, so that a pair can be traced back to them without
            // taking its own id apart.
            c.parts = {a.id, b.id};
            out.push_back(std::move(c));
        }
    }
    std::sort(out.begin(), out.end(),
              [](const FaultCase& x, const FaultCase& y) { return x.id < y.id; });
    return out;
}

// Renders the overlay in three parts: the `replace` line, the tables, then the arrays. The order
// is required, because in TOML a top-level key written after a table header would belong to that
// table.
std::string OverlayText(const Overlay& overlay, const sim::ConfigDocument& platform) {
    std::vector<std::string> replace = overlay.replaceTables;
    std::string arrays;
    for (auto& [array, tables] : overlay.arraysFirst) {
        const std::vector<Settings> own = PlatformArray(platform, array);
        if (!own.empty()) {
            // A later file cannot slip entries in ahead of the platform's, so the array is
            // replaced as a whole and the platform's entries are written again after the fault's.
            // If the platform has none, there is nothing to replace.
            replace.push_back(array);
        }
        const auto add = [&](const Settings& s) {
            arrays += "\n[[" + array + "]]\n";
            AppendSettings(arrays, s);
        };
        for (const Settings& s : tables) {
            add(s);
        }
        for (const Settings& s : own) {
            // The fault answers its command for every input: the platform's answers to it
            // would be refused after it.
            if (array == "ipc_mailbox.response") {
                // Compares as numbers, so "0xA5" and "165" are the same command and an unstated
                // sub_command equals 0.
                const bool same = std::any_of(tables.begin(), tables.end(), [&](const Settings& t) {
                    return Number(ValueOf(t, "command")) == Number(ValueOf(s, "command")) &&
                           Number(ValueOf(t, "sub_command")) == Number(ValueOf(s, "sub_command"));
                });
                if (same) {
                    continue;
                }
            }
            add(s);
        }
    }
    std::string out;
    // With nothing to replace, the line is left out altogether.
    if (!replace.empty()) {
        out += "replace = [";
        for (size_t i = 0; i < replace.size(); ++i) {
            out += (i ? ", \"" : "\"") + replace[i] + "\"";
        }
        out += "]\n";
    }
    // Tables come before the arrays collected above, which are appended at the end.
    for (auto& [table, settings] : overlay.tables) {
        out += "\n[" + table + "]\n";
        AppendSettings(out, settings);
    }
    return out + arrays;
}

std::string CaseFileText(const FaultCase& c, const sim::ConfigDocument& platform,
                         const std::string& platformPath) {
    std::string out = "# socsim sweep case " + c.id + ": " + c.label + "\n";
    std::string quoted; // a TOML basic string
    // A quote or backslash in the path would end or alter the TOML string, so each gets a
    // backslash before it: C:\p is written as C:\\p.
    for (char ch : platformPath) {
        if (ch == '"' || ch == '\\') {
            quoted += '\\';
        }
        quoted += ch;
    }
    // `base` and `description` are top-level keys and so go before the overlay, whose own
    // `replace` line may follow them directly.
    out += "base = \"" + quoted + "\"\n";
    out += "description = \"sweep case " + c.id + "\"\n";
    return out + OverlayText(c.overlay, platform);
}

} // namespace socsim::sweep
