/*
 * Turns a boot record into JSON text and reads such text back, refusing with RecordError what does
 * not fit. Writing is one pass over the record through a streaming writer that places commas, line
 * breaks and escapes itself. Reading takes the parser's events one by one and never holds the
 * document as one tree: each list item, section or plain member is gathered into a small value
 * tree, checked, moved into the record and dropped. A stack of open containers decides where an
 * event goes and gives the path named in a refusal. Member names, optional members and null rules
 * are spelled out on both sides, so a change to one needs the same change in the other.
 */
#include "sim/RecordJson.h"

#include <algorithm>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

// A streaming JSON writer: indented by two spaces as people read it, or compact (for a trace
// entry, one line each).
class JsonOut {
  public:
    // The writer only appends to the caller's string, which must outlive it.
    explicit JsonOut(std::string& out) : out_(out) {}

    void BeginObject(bool compact = false) { Open('{', compact); }
    void EndObject() { Close('}'); }
    void BeginArray(bool compact = false) { Open('[', compact); }
    void EndArray() { Close(']'); }
    // A key is separated from the member before it like any item, then sets keyed_ so that the
    // next value follows the colon with no comma or line break. Each Key must be followed by
    // exactly one value or container.
    void Key(std::string_view key) {
        Separate();
        Quoted(key);
        out_ += Compact() ? ":" : ": ";
        keyed_ = true;
    }
    void String(std::string_view s) {
        Separate();
        Quoted(s);
    }
    void Uint(uint64_t v) {
        Separate();
        out_ += std::to_string(v);
    }
    void Bool(bool v) {
        Separate();
        out_ += v ? "true" : "false";
    }
    void Null() {
        Separate();
        out_ += "null";
    }
    // Shorthands for a member.
    void Member(std::string_view k, std::string_view v) { Key(k), String(v); }
    // A string literal converts equally well to string_view and to std::string, so without this
    // overload such a call would be ambiguous.
    void Member(std::string_view k, const char* v) { Key(k), String(v); }
    void Member(std::string_view k, const std::string& v) { Key(k), String(v); }
    void Member(std::string_view k, uint64_t v) { Key(k), Uint(v); }
    // Named apart from Member because a bool given to Member would convert to uint64_t and be
    // written as 1 or 0, which the reader refuses where it wants true or false.
    void MemberFlag(std::string_view k, bool v) { Key(k), Bool(v); }

  private:
    // One open container: whether it is written on one line, and how many members or items it has
    // so far.
    struct Level {
        bool compact;
        size_t items;
    };
    bool Compact() const { return !levels_.empty() && levels_.back().compact; }
    // Runs before each key, scalar and opening bracket. It writes the comma before all but the
    // first item and, in an indented container, the line break and two spaces per open level. The
    // second member at depth one thus gets a comma, a new line and two spaces.
    void Separate() {
        if (keyed_) {
            keyed_ = false; // the value of a member follows its key
            return;
        }
        // The root value has nothing before it.
        if (levels_.empty()) {
            return;
        }
        Level& l = levels_.back();
        if (l.items++ != 0) {
            out_ += ',';
        }
        if (!l.compact) {
            out_ += '\n';
            out_.append(2 * levels_.size(), ' ');
        }
    }
    void Open(char c, bool compact) {
        Separate();
        out_ += c;
        // Compactness is inherited: inside a one-line container a nested object opened without the
        // flag stays on that line too, as the service call in a trace entry does.
        levels_.push_back({compact || Compact(), 0});
    }
    void Close(char c) {
        // The level is popped before the indent is computed, so the closing bracket lines up with
        // the line that opened the container. A container must be open here.
        const Level l = levels_.back();
        levels_.pop_back();
        // An empty container closes right after its opening bracket, as {} or [], with no line
        // break between.
        if (!l.compact && l.items != 0) {
            out_ += '\n';
            out_.append(2 * levels_.size(), ' ');
        }
        out_ += c;
    }
    // A JSON string; bytes that are not UTF-8 become U+FFFD, so the output is always JSON.
    void Quoted(std::string_view s) {
        out_ += '"';
        // The index moves on inside the loop, by one for an ASCII or malformed byte and by the
        // sequence length for a well-formed one.
        for (size_t i = 0; i < s.size();) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        // JSON forbids raw control characters in strings. Byte 0x01 becomes a
                        // backslash, u and 0001: six characters and the terminator, which fit the
                        // eight bytes.
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out_ += buf;
                    } else {
                        out_ += char(c);
                    }
                }
                ++i;
                continue;
            }
            const size_t n = Utf8Length(s, i);
            // Only the one bad byte is replaced and the scan resumes at the next, so good text
            // after it survives. For E2 82 41 the result is two replacement characters and then
            // the letter A.
            if (n == 0) {
                out_ += "\xEF\xBF\xBD";
                ++i;
            } else {
                out_.append(s.substr(i, n));
                i += n;
            }
        }
        out_ += '"';
    }
    // The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
    static size_t Utf8Length(std::string_view s, size_t i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        // The lead byte gives the length and the top bits of the code point. C0 and C1 could only
        // begin overlong forms and F5 upwards only values above 0x10FFFF, so they fall through to
        // 0, as does a stray continuation byte.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4, cp = c & 0x07;
        } else {
            return 0;
        }
        // A sequence cut off by the end of the string is malformed; this check also keeps the loop
        // below within the string.
        if (i + n > s.size()) {
            return 0;
        }
        // Each continuation byte adds six bits. For E2 82 AC the code point goes from 0x2 to 0x82
        // to 0x20AC, and the length returned is 3.
        for (size_t k = 1; k < n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) {
                return 0;
            }
            cp = cp << 6 | (t & 0x3F);
        }
        // The lead byte alone does not rule out every bad form: E0 80 AF decodes to 0x2F, which
        // needs one byte, and ED A0 80 decodes to 0xD800, a surrogate. Both are refused here.
        const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return 0;
        }
        return n;
    }

    std::string& out_;
    std::vector<Level> levels_;
    // Set between a key and its value; Separate clears it.
    bool keyed_ = false;
};

// Writes a value tree by recursion, one call per nesting level. Numbers go out as plain decimal
// integers whatever form they were given for display, so that form does not survive a round trip.
void WriteValue(JsonOut& w, const ReportValue& v) {
    switch (v.kind()) {
    case ReportValue::Kind::Null:
        w.Null();
        break;
    case ReportValue::Kind::Flag:
        w.Bool(v.flag());
        break;
    case ReportValue::Kind::Number:
        w.Uint(v.number());
        break;
    case ReportValue::Kind::Text:
        w.String(v.text());
        break;
    case ReportValue::Kind::List:
        w.BeginArray();
        for (auto& item : v.items()) {
            WriteValue(w, item);
        }
        w.EndArray();
        break;
    case ReportValue::Kind::Record:
        w.BeginObject();
        for (auto& [k, m] : v.members()) {
            w.Key(k);
            WriteValue(w, m);
        }
        w.EndObject();
        break;
    }
}

// Where an access went: the fields a trace entry and a poll share.
void WriteAccess(JsonOut& w, const TraceEntry& e) {
    // Writes into an object the caller has already opened, so that a trace entry and a poll can
    // add members of their own after these. Members that are empty or false are left out, and
    // ReadAccess takes their absence for that.
    w.Member("kind", AccessKindName(e.kind));
    w.Member("width", uint64_t(e.width));
    w.Member("address", e.address);
    w.Member("value", e.value);
    w.Member("time_ns", e.timeNs);
    w.Member("device", e.device.str());
    if (!e.registerName.empty()) {
        w.Member("register", e.registerName.str());
    }
    if (e.unclaimed) {
        w.MemberFlag("unclaimed", true);
    }
    if (e.pci) {
        w.Key("pci");
        w.BeginObject(true);
        w.Member("bus", uint64_t(e.pci->bus));
        w.Member("device", uint64_t(e.pci->device));
        w.Member("function", uint64_t(e.pci->function));
        w.Member("offset", uint64_t(e.pci->offset));
        w.MemberFlag("claimed", e.pci->claimed);
        w.EndObject();
    }
    if (e.sideband) {
        w.Key("sideband");
        w.BeginObject(true);
        w.Member("port", uint64_t(e.sideband->port));
        w.Member("offset", uint64_t(e.sideband->offset));
        w.Member("path", e.sideband->path);
        // The three message fields are written for this path only, and ReadAccess demands them for
        // this path only.
        if (e.sideband->path == "messages") {
            w.Member("opcode", uint64_t(e.sideband->opcode));
            w.Member("function_id", uint64_t(e.sideband->functionId));
            w.Member("byte_enables", uint64_t(e.sideband->byteEnables));
        }
        w.EndObject();
    }
}

// Written even when there are no values, as an empty object, because NamedValues refuses a missing
// member.
void WriteNamedValues(JsonOut& w, const char* key, const std::vector<NamedValue>& values) {
    w.Key(key);
    w.BeginObject(true);
    for (const NamedValue& v : values) {
        w.Member(v.name, v.value);
    }
    w.EndObject();
}

// Adds members to the object that is open: a trace entry wraps them in its own "service" object,
// while the list of services puts them beside the status and the time.
void WriteServiceCall(JsonOut& w, const ServiceCall& c) {
    w.Member("name", c.name);
    if (!c.guid.empty()) {
        w.Member("guid", c.guid);
    }
    WriteNamedValues(w, "arguments", c.arguments);
    WriteNamedValues(w, "results", c.results);
    if (!c.outcome.empty()) {
        w.Member("outcome", c.outcome);
    }
}

void WriteTraceEntry(JsonOut& w, const TraceEntry& e) {
    w.BeginObject(true);
    WriteAccess(w, e);
    // A single access carries no count. ReadTraceEntry relies on this and refuses a count below 2.
    if (e.count > 1) {
        w.Member("count", uint64_t(e.count));
        w.Member("last_time_ns", e.lastTimeNs);
    }
    // A poll folded as it was recorded: a PAUSE between each two of its reads, and its last
    // reading where each reading changed.
    if (e.fold != Fold::Run) {
        // The kind of fold is not written by name. The reader recovers it from which members are
        // present: pauses alone means the readings were the same, pauses with last_value means
        // they changed.
        w.Member("pauses", e.Pauses());
    }
    if (e.fold == Fold::PausedChanging) {
        w.Member("last_value", uint64_t(e.lastValue));
    }
    if (e.service) {
        w.Key("service");
        w.BeginObject();
        WriteServiceCall(w, *e.service);
        w.EndObject();
    }
    if (!e.marker.empty()) {
        w.Member("marker", e.marker.str());
    }
    if (!e.note.empty()) {
        w.Member("note", e.note.str());
    }
    w.EndObject();
}

// A status that was never set is written as null rather than left out, since the reader requires
// both status members to be there.
void WriteStatus(JsonOut& w, const char* key, const std::optional<EFI_STATUS>& s) {
    w.Key(key);
    if (s) {
        w.Uint(*s);
    } else {
        w.Null();
    }
}

} // namespace

std::string ValueJson(const ReportValue& value) {
    std::string out;
    JsonOut w(out);
    WriteValue(w, value);
    return out;
}

// The entry's object is compact and line breaks inside strings are escaped, so the result is one
// line, without a line break at its end.
std::string TraceEntryJson(const TraceEntry& entry) {
    std::string out;
    JsonOut w(out);
    WriteTraceEntry(w, entry);
    return out;
}

// Writes the members in a fixed order with the schema first. The trace is added only on request,
// while the number of its entries is written in either case.
std::string RecordJson(const BootRecord& r, bool withTrace) {
    std::string out;
    JsonOut w(out);
    w.BeginObject();
    w.Member("schema", ReportSchema);
    // The verdict is worked out from the record at each writing and is not stored in it. The
    // reader checks only that it is an object.
    const Verdict verdict = VerdictOf(r);
    w.Key("verdict");
    w.BeginObject();
    w.Member("result", VerdictResultName(verdict.result));
    w.Member("summary", verdict.summary);
    w.Key("waits_ran_out");
    w.BeginArray(true);
    for (const std::string& name : verdict.waitsRanOut) {
        w.String(name);
    }
    w.EndArray();
    w.EndObject();
    w.Member("platform", r.platform);
    w.Member("engine", r.engine);
    w.Member("virtual_time_ns", r.virtualTimeNs);
    w.Key("entry_status");
    w.BeginObject();
    WriteStatus(w, "pre_memory", r.outcome.preMemoryStatus);
    WriteStatus(w, "post_memory", r.outcome.postMemoryStatus);
    w.EndObject();
    w.Key("runs");
    w.BeginArray();
    for (const RunStats& s : r.runs) {
        w.BeginObject(true);
        w.Member("name", s.name);
        w.Member("status", s.status);
        w.Member("instructions", s.instructions);
        w.Member("peak_stack_bytes", s.peakStackBytes);
        w.Member("start_ns", s.startNs);
        w.Member("end_ns", s.endNs);
        w.EndObject();
    }
    w.EndArray();
    w.Key("runs_not_run");
    w.BeginArray();
    for (const RunNotRun& n : r.outcome.notRun) {
        w.BeginObject(true);
        w.Member("name", n.name);
        w.Member("why", n.why);
        w.EndObject();
    }
    w.EndArray();
    w.Key("stopped");
    if (r.outcome.stopped) {
        w.BeginObject();
        w.Member("run", r.outcome.stopped->run);
        w.Member("time_ns", r.outcome.stopped->timeNs);
        w.Member("what", r.outcome.stopped->what);
        w.EndObject();
    } else {
        w.Null();
    }
    w.Key("progress_codes");
    w.BeginArray();
    for (const ProgressCodeView& c : r.progressCodes) {
        w.BeginObject(true);
        // The low 12 bits of the value, written for people to read: a value of 0x12A45 gives code
        // 0xA45. The reader refuses a report where the two disagree.
        w.Member("code", uint64_t(c.value & 0xFFF));
        w.Member("value", uint64_t(c.value));
        w.Member("time_ns", c.timeNs);
        w.EndObject();
    }
    w.EndArray();
    w.Key("services");
    w.BeginArray();
    for (const ServiceRecord& s : r.services) {
        w.BeginObject(true);
        // The call as one line of text, derived from the same fields that WriteServiceCall writes
        // next; on reading it is only checked to be a string.
        w.Member("call", ServiceText(s.call));
        WriteServiceCall(w, s.call);
        w.Member("status", s.status);
        w.Member("time_ns", s.timeNs);
        w.EndObject();
    }
    w.EndArray();
    w.Key("hobs");
    w.BeginArray();
    for (const HobView& h : r.hobs) {
        w.BeginObject();
        w.Member("address", uint64_t(h.address));
        w.Member("type", uint64_t(h.type));
        w.Member("type_name", h.typeName);
        w.Member("length", uint64_t(h.length));
        if (!h.name.empty()) {
            w.Member("name", h.name);
        }
        if (!h.guid.empty()) {
            w.Member("guid", h.guid);
        }
        w.Key("fields");
        w.BeginObject();
        for (const HobField& f : h.fields) {
            w.Member(f.name, f.value);
        }
        w.EndObject();
        w.EndObject();
    }
    w.EndArray();
    w.Key("allocations");
    w.BeginArray();
    for (const AllocationRecord& a : r.allocations) {
        w.BeginObject(true);
        w.Member("address", a.address);
        w.Member("pages", uint64_t(a.pages));
        w.Member("memory_type", uint64_t(a.memoryType));
        w.EndObject();
    }
    w.EndArray();
    w.Key("accesses_per_device");
    w.BeginObject();
    for (const DeviceAccessCounts& c : r.accessesPerDevice) {
        // The device name is the member name here, not a field, so this is an object and not a
        // list.
        w.Key(c.device);
        w.BeginObject(true);
        w.Member("reads", c.reads);
        w.Member("writes", c.writes);
        w.EndObject();
    }
    w.EndObject();
    w.Key("final_registers");
    w.BeginArray();
    for (const FinalRegister& f : r.finalRegisters) {
        w.BeginObject(true);
        w.Member("device", f.device);
        w.Member("space", f.space);
        w.Member("address", f.address);
        w.Member("width", uint64_t(f.width));
        w.Member("value", f.value);
        w.EndObject();
    }
    w.EndArray();
    w.Member("trace_entries", r.traceEntries);
    w.Key("sections");
    w.BeginObject();
    // Only the key and the data of a section are written. Its title is lost, and a record read
    // back shows the key in its place.
    for (const ReportSection& s : r.sections) {
        w.Key(s.key);
        WriteValue(w, s.data);
    }
    // Polls and unmapped memory have fields of their own in the record but are written among the
    // sections. Their two keys are therefore taken: the reader sends whatever bears them to those
    // fields and not to the list of sections.
    if (!r.polls.empty()) {
        w.Key("polls");
        w.BeginArray();
        for (const PollRecord& p : r.polls) {
            w.BeginObject(true);
            WriteAccess(w, p.first);
            w.Member("reads", p.reads);
            w.Member("pauses", p.pauses);
            w.Member("last_time_ns", p.lastTimeNs);
            w.Member("last_value", p.lastValue);
            // Always written, null when no wait ran out, because the reader treats a missing
            // member as an error.
            w.Key("wait_ran_out");
            if (p.waitRanOut.empty()) {
                w.Null();
            } else {
                w.String(p.waitRanOut);
            }
            w.EndObject();
        }
        w.EndArray();
    }
    if (!r.unmappedMemory.empty()) {
        w.Key("unmapped_memory");
        w.BeginArray();
        for (const UnmappedMemory& u : r.unmappedMemory) {
            w.BeginObject(true);
            w.Member("address", u.address);
            w.Member("length", u.length);
            w.Member("unmapped_bytes", u.unmappedBytes);
            w.EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
    if (withTrace) {
        w.Key("trace");
        w.BeginArray();
        for (const TraceEntry& e : r.trace) {
            WriteTraceEntry(w, e);
        }
        w.EndArray();
    }
    w.EndObject();
    out += '\n';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Does not return, so a function that yields a value can end with a call to it and needs no return
// after it.
[[noreturn]] void Fail(const std::string& path, const std::string& expected) {
    throw RecordError(path + ": expected " + expected);
}

// Join("trace[3]", "pci") gives "trace[3].pci"; with an empty path the key stands alone, without a
// leading dot.
std::string Join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}
std::string Item(const std::string& path, size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// Typed access to one unit of the report, built as a value tree. A path is put together only
// for a refusal: a report holds millions of members that pass.
const ReportValue& Object(const ReportValue& v, const std::string& path) {
    // Returns the value it was given, so the check can wrap an expression. The reference is good
    // only as long as that value lives.
    if (v.kind() != ReportValue::Kind::Record) {
        Fail(path, "an object");
    }
    return v;
}
const ReportValue& Array(const ReportValue& v, const std::string& path) {
    if (v.kind() != ReportValue::Kind::List) {
        Fail(path, "an array");
    }
    return v;
}
// Checks that the container is an object before looking in it, so callers need no check of their
// own. A member that is present but null is returned; what null means is for the caller to decide.
const ReportValue& Need(const ReportValue& object, std::string_view key, const std::string& path) {
    const ReportValue* m = Object(object, path).Find(key);
    if (m == nullptr) {
        throw RecordError(Join(path, key) + ": missing");
    }
    return *m;
}
// A member's value at path.key (key empty: the value at path).
uint64_t Number(const ReportValue& v, const std::string& path, std::string_view key = {},
                int bits = 64) {
    if (v.kind() != ReportValue::Kind::Number) {
        Fail(key.empty() ? path : Join(path, key), "an unsigned integer");
    }
    // The test on bits comes first because shifting a 64-bit number by 64 is undefined. With bits
    // at 8, 255 shifts to 0 and passes, while 256 shifts to 1 and is refused.
    if (bits < 64 && v.number() >> bits != 0) {
        Fail(key.empty() ? path : Join(path, key),
             "an unsigned integer of at most " + std::to_string(bits) + " bits");
    }
    return v.number();
}
// The path and the key are handed on separately, so that they are joined only if the number is
// refused.
uint64_t NumberAt(const ReportValue& o, std::string_view key, const std::string& path,
                  int bits = 64) {
    return Number(Need(o, key, path), path, key, bits);
}
const std::string& Text(const ReportValue& v, const std::string& path, std::string_view key = {}) {
    if (v.kind() != ReportValue::Kind::Text) {
        Fail(key.empty() ? path : Join(path, key), "a string");
    }
    return v.text();
}
const std::string& TextAt(const ReportValue& o, std::string_view key, const std::string& path) {
    return Text(Need(o, key, path), path, key);
}
bool Flag(const ReportValue& v, const std::string& path, std::string_view key = {}) {
    if (v.kind() != ReportValue::Kind::Flag) {
        Fail(key.empty() ? path : Join(path, key), "true or false");
    }
    return v.flag();
}
// An optional member: absent or null reads as nothing.
const ReportValue* Maybe(const ReportValue& o, std::string_view key) {
    // Unlike Need, this does not check that the container is an object; callers have done that
    // before they ask for an optional member.
    const ReportValue* m = o.Find(key);
    return m == nullptr || m->kind() == ReportValue::Kind::Null ? nullptr : m;
}
std::string OptionalText(const ReportValue& o, std::string_view key, const std::string& path) {
    const ReportValue* m = Maybe(o, key);
    return m ? Text(*m, path, key) : std::string();
}

AccessKind KindNamed(const std::string& name, const std::string& path) {
    // Tries the kinds by number from 0 up to RamWrite, so a kind placed after RamWrite in the
    // enumeration would be written but not recognised here until this bound moves.
    for (int k = 0; k <= int(AccessKind::RamWrite); ++k) {
        if (name == AccessKindName(AccessKind(k))) {
            return AccessKind(k);
        }
    }
    Fail(Join(path, "kind"), "a kind of access (mmio-read, io-write, service, marker, ...)");
}

std::vector<NamedValue> NamedValues(const ReportValue& o, std::string_view key,
                                    const std::string& path) {
    // Joined up front because each value's refusal needs it as its base. The values keep the order
    // they have in the report.
    const std::string at = Join(path, key);
    std::vector<NamedValue> out;
    for (auto& [name, v] : Object(Need(o, key, path), at).members()) {
        out.push_back({name, Number(v, at, name)});
    }
    return out;
}

ServiceCall ReadServiceCall(const ReportValue& o, const std::string& path) {
    ServiceCall c;
    // The first lookup also proves that the value is an object, which the optional lookups after
    // it depend on.
    c.name = TextAt(o, "name", path);
    c.guid = OptionalText(o, "guid", path);
    c.arguments = NamedValues(o, "arguments", path);
    c.results = NamedValues(o, "results", path);
    c.outcome = OptionalText(o, "outcome", path);
    return c;
}

// The fields of an access (a trace entry, a poll's first read).
TraceEntry ReadAccess(const ReportValue& o, const std::string& path) {
    Object(o, path);
    TraceEntry e{};
    e.kind = KindNamed(TextAt(o, "kind", path), path);
    // The cast loses nothing, as the number has just been held to 8 bits. The other narrowing
    // casts here are paired with a limit of their own width in the same way.
    e.width = uint8_t(NumberAt(o, "width", path, 8));
    e.address = NumberAt(o, "address", path);
    e.value = NumberAt(o, "value", path);
    e.timeNs = NumberAt(o, "time_ns", path);
    e.device = TextAt(o, "device", path);
    e.registerName = OptionalText(o, "register", path);
    if (const ReportValue* u = Maybe(o, "unclaimed")) {
        e.unclaimed = Flag(*u, path, "unclaimed");
    }
    // Absent and null both leave the target unset. Once the object is present, all its members are
    // required.
    if (const ReportValue* p = Maybe(o, "pci")) {
        const std::string at = Join(path, "pci");
        Object(*p, at);
        e.pci = PciTarget{
            uint8_t(NumberAt(*p, "bus", at, 8)), uint8_t(NumberAt(*p, "device", at, 8)),
            uint8_t(NumberAt(*p, "function", at, 8)), uint16_t(NumberAt(*p, "offset", at, 16)),
            Flag(Need(*p, "claimed", at), Join(at, "claimed"))};
    }
    if (const ReportValue* s = Maybe(o, "sideband")) {
        const std::string at = Join(path, "sideband");
        Object(*s, at);
        SidebandTarget t;
        t.port = uint8_t(NumberAt(*s, "port", at, 8));
        t.offset = uint32_t(NumberAt(*s, "offset", at, 32));
        t.path = TextAt(*s, "path", at);
        if (t.path == "messages") {
            t.opcode = uint8_t(NumberAt(*s, "opcode", at, 8));
            t.functionId = uint8_t(NumberAt(*s, "function_id", at, 8));
            t.byteEnables = uint8_t(NumberAt(*s, "byte_enables", at, 8));
        }
        e.sideband = t;
    }
    return e;
}

TraceEntry ReadTraceEntry(const ReportValue& o, const std::string& path) {
    TraceEntry e = ReadAccess(o, path);
    // A run of like accesses. With a count the time of the last one is required too, and it may
    // equal the first time but not lie before it.
    if (const ReportValue* c = Maybe(o, "count")) {
        e.count = uint32_t(Number(*c, path, "count", 32));
        e.lastTimeNs = NumberAt(o, "last_time_ns", path);
        if (e.count < 2) {
            Fail(Join(path, "count"), "a count of 2 or more (a run)");
        }
        if (e.lastTimeNs < e.timeNs) {
            Fail(Join(path, "last_time_ns"), "a time not before time_ns");
        }
    }
    // A poll folded as it was recorded: its pauses follow from its count, so a report that
    // says otherwise is not one this program wrote.
    const ReportValue* pauses = Maybe(o, "pauses");
    const ReportValue* lastValue = Maybe(o, "last_value");
    if (pauses) {
        if (e.kind != AccessKind::MmioRead && e.kind != AccessKind::IoRead) {
            Fail(Join(path, "pauses"), "pauses only on a memory or I/O read (a folded poll)");
        }
        // A folded poll of 5 reads must state 4 pauses. The test for fewer than 2 comes first, so
        // the subtraction never works on an entry without a proper count.
        if (e.count < 2 || Number(*pauses, path, "pauses") != e.count - 1) {
            Fail(Join(path, "pauses"), "one fewer than count (a PAUSE between each two reads)");
        }
        // Provisional: a last_value below turns this into the changing kind.
        e.fold = Fold::PausedSame;
    }
    if (lastValue) {
        if (!pauses) {
            Fail(Join(path, "last_value"), "last_value only with pauses (a folded poll)");
        }
        e.lastValue = uint32_t(Number(*lastValue, path, "last_value", 32));
        // In a poll whose readings change, the last reading is held in 32 bits, so the first
        // reading is held to the same size.
        if (e.value >> 32 != 0) {
            Fail(Join(path, "value"), "an unsigned integer of at most 32 bits in a folded poll "
                                      "whose readings change");
        }
        e.fold = Fold::PausedChanging;
    }
    // An entry holds one of a sideband target, a service call and a milestone.
    const ReportValue* service = Maybe(o, "service");
    const ReportValue* marker = Maybe(o, "marker");
    // Counts how many of the three are present. This runs before the service call is read or the
    // marker is stored, so a refused entry adds neither.
    if (int(bool(e.sideband)) + int(service != nullptr) + int(marker != nullptr) > 1) {
        Fail(path, "at most one of sideband, service and marker");
    }
    if (service) {
        e.service = ServiceRef::Make(ReadServiceCall(*service, Join(path, "service")));
    }
    if (marker) {
        e.marker = InternedString(Text(*marker, path, "marker"));
    }
    e.note = OptionalText(o, "note", path);
    return e;
}

uint64_t StringBytes(const std::string& s) {
    // A capacity of up to 15 is counted as kept inside the string object, as libstdc++ does, and
    // costs nothing beyond the object's own size. A capacity of 20 counts as 21, with the
    // terminator.
    return s.capacity() > 15 ? s.capacity() + 1 : 0;
}
// What an entry read from a report takes: its strings and its service call are kept once for
// the process, counted here at each entry as if they were not (a bound, not a measure).
uint64_t EntryBytes(const TraceEntry& e) {
    uint64_t n = sizeof(TraceEntry) + StringBytes(e.device.str()) + StringBytes(e.note.str()) +
                 StringBytes(e.registerName.str()) + StringBytes(e.marker.str());
    if (e.service) {
        // Flat estimates per call and per named value. Three arguments and one result add the size
        // of the call plus 32 plus 192 bytes.
        n += sizeof(ServiceCall) + 32 +
             48 * (e.service->arguments.size() + e.service->results.size());
    }
    return n;
}

// Builds the value tree of one unit of the report (a list's item, a section, a member) from
// the parser's events.
class UnitBuilder {
  public:
    bool active() const { return !stack_.empty() || done_; }
    bool done() const { return done_; }
    uint64_t nodes() const { return nodes_; }

    // A value arrives; `key` is its member name when its container is an object.
    void Value(ReportValue v, const std::string& key) {
        // A scalar arriving with no container open is a whole unit by itself and is complete at
        // once. Otherwise it goes into the innermost open container. A finished unit must be taken
        // before the next one begins, or it would be overwritten.
        Count();
        if (stack_.empty()) {
            root_ = std::move(v);
            done_ = true;
            return;
        }
        Place(std::move(v), key);
    }
    void Open(ReportValue v, const std::string& key) {
        Count();
        if (stack_.empty()) {
            root_ = std::move(v);
            stack_.push_back(&root_);
            return;
        }
        // The stack points into the tree itself. That holds because only the innermost container
        // gains children: a parent cannot grow, and so move its children, while one of them is
        // still open.
        stack_.push_back(&Place(std::move(v), key));
    }
    // Closes the innermost container; refuses an object with a member twice.
    void Close(const std::function<std::string()>& path) {
        const ReportValue& c = *stack_.back();
        if (c.kind() == ReportValue::Kind::Record && c.members().size() > 1) {
            // Sorting views of the names puts equal ones side by side, which avoids comparing each
            // pair in a large object. The views point at names held in the tree, which does not
            // change meanwhile.
            std::vector<std::string_view> keys;
            for (auto& [k, m] : c.members()) {
                keys.push_back(k);
            }
            std::sort(keys.begin(), keys.end());
            for (size_t i = 1; i < keys.size(); ++i) {
                if (keys[i] == keys[i - 1]) {
                    throw RecordError(path() + ": the member \"" + std::string(keys[i]) +
                                      "\" appears twice");
                }
            }
        }
        // The unit is complete when its outermost container closes.
        stack_.pop_back();
        done_ = stack_.empty();
    }
    // Hands over the tree and makes the builder ready for the next unit. The count goes back to 0
    // here, so nodes() must be read first.
    ReportValue Take() {
        done_ = false;
        nodes_ = 0;
        return std::move(root_);
    }

  private:
    void Count() {
        // Scalars and containers count alike: an object with a number and a list of two numbers
        // makes 5. The limit holds for one unit and stops a huge one while it is still being
        // built.
        if (++nodes_ > RecordLimits::SectionValues) {
            throw RecordError("more than " + std::to_string(RecordLimits::SectionValues) +
                              " values in one item");
        }
    }
    ReportValue& Place(ReportValue v, const std::string& key) {
        // The key matters only when the parent is an object; in a list it is ignored. The
        // reference returned is to the value in its final place, which Open keeps on the stack.
        ReportValue& parent = *stack_.back();
        return parent.kind() == ReportValue::Kind::Record ? parent.Add(key, std::move(v))
                                                          : parent.Push(std::move(v));
    }
    ReportValue root_;
    std::vector<ReportValue*> stack_;
    bool done_ = false;
    uint64_t nodes_ = 0;
};

bool EndsWithNs(const std::string& key) {
    // The name must have something before the suffix, so "time_ns" matches and "_ns" alone does
    // not.
    return key.size() > 3 && key.compare(key.size() - 3, 3, "_ns") == 0;
}

// The parser's events, routed: the top-level lists item by item into the record, each model
// section whole, the other members whole.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Both arguments are held by reference and must outlive the reader.
    RecordReader(BootRecord& record, const ReadOptions& options)
        : record_(record), options_(options) {}

    bool null() override { return Scalar(ReportValue()); }
    bool boolean(bool v) override { return Scalar(ReportValue::Flag(v)); }
    bool number_integer(number_integer_t v) override {
        // A number that is not negative goes on before BeginItem is called, so its item is counted
        // once and not twice.
        if (v >= 0) {
            return number_unsigned(uint64_t(v));
        }
        // The item is counted before the refusal so that the path names it and not the one before:
        // a negative second item of runs is reported as runs[1].
        BeginItem();
        Fail(Path(), "an unsigned integer");
    }
    bool number_unsigned(number_unsigned_t v) override {
        // Times keep their kind for display by the member's name alone. Items of a list have no
        // name and become plain decimals.
        return Scalar(EndsWithNs(CurrentKey()) ? ReportValue::Ns(v) : ReportValue::Dec(v));
    }
    // The parser also reports an integer too large for 64 bits as a floating-point number, so
    // 18446744073709551616 is refused here along with fractions.
    bool number_float(number_float_t, const string_t&) override {
        BeginItem();
        Fail(Path(), "an unsigned integer of at most 64 bits");
    }
    bool string(string_t& v) override { return Scalar(ReportValue::Text(std::move(v))); }
    // Required by the interface; the parser does not raise this event for JSON text.
    bool binary(binary_t&) override { Fail("", "JSON text"); }
    bool key(string_t& k) override {
        frames_.back().key = std::move(k);
        if (++frames_.back().items > RecordLimits::ListItems) {
            Fail(Path(), "at most " + std::to_string(RecordLimits::ListItems) + " members");
        }
        // Top-level members are never gathered into one tree, so UnitBuilder cannot see a repeated
        // one; it is caught here. The same set tells Finish which members were present.
        if (frames_.size() == 1 && !topKeys_.insert(frames_.back().key).second) {
            throw RecordError(frames_.back().key + ": the member appears twice");
        }
        return true;
    }
    bool start_object(std::size_t) override { return Open(ReportValue::Record()); }
    bool start_array(std::size_t) override { return Open(ReportValue::List()); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        std::string what = e.what();
        // The library's message names the position already; drop its prefix.
        if (const size_t at = what.find("] "); at != std::string::npos) {
            what = what.substr(at + 2);
        }
        // Refusals leave the parser as exceptions and not as a false result, here and in the other
        // handlers.
        throw RecordError("not JSON (at byte " + std::to_string(position) + "): " + what);
    }

    void Finish() {
        if (!sawRoot_) {
            throw RecordError("not a socsim boot report: expected a JSON object");
        }
        // These must be present, though in any order. The verdict, runs_not_run, stopped and the
        // trace may be absent.
        for (const char* key :
             {"schema", "platform", "engine", "virtual_time_ns", "entry_status", "runs",
              "progress_codes", "services", "hobs", "allocations", "accesses_per_device",
              "final_registers", "trace_entries", "sections"}) {
            if (topKeys_.count(key) == 0) {
                throw RecordError(std::string(key) + ": missing");
            }
        }
        // Compared only at the end, since the count and the trace may come in either order. A
        // report saved without its trace still states the count and passes.
        if (record_.hasTrace && traceRead_ != record_.traceEntries) {
            Fail("trace",
                 "as many entries as trace_entries (" + std::to_string(record_.traceEntries) + ")");
        }
    }

  private:
    // A container open in the document, with the member or item it is at.
    struct Frame {
        bool object;
        std::string key;
        uint64_t items = 0; // members seen, or items begun
    };
    // Where a top-level value goes: gathered whole, split into its items, split into its members,
    // or read past.
    enum class Route { Unit, ListItems, SectionMembers, Skip };

    // Empty inside a list or before the root. The reference points into the innermost frame, so it
    // does not outlast a change to the stack.
    const std::string& CurrentKey() const {
        static const std::string none;
        return !frames_.empty() && frames_.back().object ? frames_.back().key : none;
    }
    std::string Path() const { return PathOf(frames_.size()); }
    // The path of the value at the position of the first n frames.
    std::string PathOf(size_t n) const {
        // The first frame is the root object and gives the bare name; each further frame adds a
        // member or an index. With the root at hobs, a list with 3 items begun and an object at
        // type, the path is hobs[2].type. Stopping one frame short gives hobs[2], the innermost
        // container itself.
        std::string p;
        for (size_t i = 1; i <= n; ++i) {
            const Frame& f = frames_[i - 1];
            if (i == 1) {
                p = f.key;
            } else if (f.object) {
                p = Join(p, f.key);
            } else {
                p = Item(p, f.items == 0 ? 0 : f.items - 1);
            }
        }
        return p;
    }
    // The route of the value that begins now at depth 1 (a top-level member).
    Route TopRoute(const std::string& key) const {
        static const std::set<std::string> lists = {
            "runs", "runs_not_run", "progress_codes",  "services",
            "hobs", "allocations",  "final_registers", "trace"};
        if (lists.count(key)) {
            return Route::ListItems;
        }
        if (key == "sections") {
            return Route::SectionMembers;
        }
        static const std::set<std::string> known = {
            "schema",          "verdict",      "platform", "engine",
            "virtual_time_ns", "entry_status", "stopped",  "accesses_per_device",
            "trace_entries"};
        // An unknown member is passed over and not refused, though its content must still parse
        // and keep to the limits on depth and length.
        return known.count(key) ? Route::Unit : Route::Skip;
    }

    // Counts an item into its list and bounds it.
    void BeginItem() {
        // Does nothing in an object, whose members key() has already counted. It must run once for
        // each value and before any path is made, because PathOf takes the count less one as the
        // index.
        if (!frames_.empty() && !frames_.back().object &&
            ++frames_.back().items > RecordLimits::ListItems) {
            Fail(Path(), "at most " + std::to_string(RecordLimits::ListItems) + " items");
        }
    }

    bool Scalar(ReportValue v) {
        if (frames_.empty()) {
            Fail("", "a JSON object (not a socsim boot report)");
        }
        BeginItem();
        // The item has been counted above, so limits hold in skipped parts too; only the value is
        // dropped.
        if (skipDepth_ != 0) {
            return true;
        }
        if (frames_.size() == 1) {
            const Route r = TopRoute(frames_.back().key);
            if (r == Route::Skip) {
                return true;
            }
            // Lists and sections are read piece by piece and need their container. A scalar in its
            // place is refused, null included.
            if (r != Route::Unit) {
                Fail(Path(), r == Route::ListItems ? "an array" : "an object");
            }
        }
        // With no unit open the value is a unit itself, such as the platform's name or a stray
        // number in a list, and is delivered at once; the delivery then checks its kind.
        unit_.Value(std::move(v), CurrentKey());
        if (unit_.done()) {
            Deliver();
        }
        return true;
    }

    bool Open(ReportValue v) {
        const bool object = v.kind() == ReportValue::Kind::Record;
        if (frames_.empty()) {
            if (sawRoot_ || !object) {
                Fail("", "a JSON object (not a socsim boot report)");
            }
            sawRoot_ = true;
            frames_.push_back({true, ""});
            return true;
        }
        BeginItem();
        // Checked before the push, so the frames never exceed the limit, the root counting as one.
        // This also bounds the trees built here, and with them the recursion that writes them out
        // again.
        if (frames_.size() >= RecordLimits::Depth) {
            Fail(Path(), "nesting at most " + std::to_string(RecordLimits::Depth) + " deep");
        }
        // Counts the containers open within a skipped member, starting at 1 for the member's own.
        // For a skipped object holding a list it goes 1, 2, 1, 0, and at 0 normal reading resumes.
        if (skipDepth_ != 0) {
            ++skipDepth_;
            frames_.push_back({object, ""});
            return true;
        }
        if (frames_.size() == 1) {
            const std::string& key = frames_.back().key;
            const Route r = TopRoute(key);
            frames_.push_back({object, ""});
            if (r == Route::Skip) {
                skipDepth_ = 1;
                return true;
            }
            if (r == Route::ListItems && object) {
                frames_.pop_back();
                Fail(key, "an array");
            }
            if (r == Route::SectionMembers && !object) {
                frames_.pop_back();
                Fail(key, "an object");
            }
            if (r == Route::ListItems) {
                if (key == "trace") {
                    record_.hasTrace = true;
                }
                return true; // its items are units
            }
            if (r == Route::SectionMembers) {
                return true; // its members are units
            }
            // The root of a unit sits in no container and needs no key; its name is taken from the
            // frames when it is delivered.
            unit_.Open(std::move(v), "");
            return true;
        }
        // Copied before the push, because afterwards the innermost frame is the new container and
        // its key is still empty.
        const std::string key = CurrentKey();
        frames_.push_back({object, ""});
        unit_.Open(std::move(v), key);
        return true;
    }

    bool Close() {
        if (skipDepth_ != 0) {
            --skipDepth_;
            frames_.pop_back();
            return true;
        }
        // Only the root is left, so the document is complete and the checks that need all of it
        // can run.
        if (frames_.size() == 1) {
            frames_.pop_back();
            Finish();
            return true;
        }
        // At this depth the closing container is the list or the sections object itself. Its units
        // were delivered one by one, so nothing remains to hand over.
        if (frames_.size() == 2 && (TopRoute(frames_[0].key) == Route::ListItems ||
                                    TopRoute(frames_[0].key) == Route::SectionMembers)) {
            frames_.pop_back(); // the list or the sections end
            return true;
        }
        // Runs before the frame is popped, since the path for a repeated member is that of the
        // container now closing. The lambda puts it together only if it is needed.
        unit_.Close([this] { return PathOf(frames_.size() - 1); });
        frames_.pop_back();
        // The unit's own frame is gone by now, so the innermost frame is the one that holds the
        // unit, just as when a scalar is delivered.
        if (unit_.done()) {
            Deliver();
        }
        return true;
    }

    void Charge(uint64_t bytes, const std::string& path) {
        // A running estimate over the whole record that only grows. It bounds the memory a report
        // can claim through many small items that each keep to their own limits.
        held_ += bytes;
        if (held_ > RecordLimits::RecordBytes) {
            Fail(path, "a report whose record takes at most " +
                           std::to_string(RecordLimits::RecordBytes >> 20) + " MiB");
        }
    }

    // A unit is complete: into the record with it.
    void Deliver() {
        const std::string top = frames_[0].key;
        // Read before Take, which sets the count back to 0.
        const uint64_t nodes = unit_.nodes();
        ReportValue v = unit_.Take();
        const Route r = TopRoute(top);
        if (r == Route::ListItems) {
            // The count already includes this item, so its index is one less.
            const std::string path = Item(top, frames_[1].items - 1);
            DeliverItem(top, v, path);
        } else if (r == Route::SectionMembers) {
            DeliverSection(frames_[1].key, std::move(v), nodes);
        } else {
            DeliverMember(top, v);
        }
    }

    void DeliverItem(const std::string& list, const ReportValue& v, const std::string& path) {
        BootRecord& r = record_;
        if (list == "trace") {
            TraceEntry e = ReadTraceEntry(Object(v, path), path);
            ++traceRead_;
            // Without keepTrace each entry is still checked and counted, so Finish can compare the
            // total, but it is neither stored nor charged.
            if (options_.keepTrace) {
                Charge(EntryBytes(e), path);
                r.trace.push_back(std::move(e));
            }
        } else if (list == "runs") {
            Object(v, path);
            RunStats s;
            s.name = TextAt(v, "name", path);
            s.status = NumberAt(v, "status", path);
            s.instructions = NumberAt(v, "instructions", path);
            s.peakStackBytes = NumberAt(v, "peak_stack_bytes", path);
            s.startNs = NumberAt(v, "start_ns", path);
            s.endNs = NumberAt(v, "end_ns", path);
            if (s.endNs < s.startNs) {
                Fail(Join(path, "end_ns"), "a time not before start_ns");
            }
            Charge(sizeof s + StringBytes(s.name), path);
            r.runs.push_back(std::move(s));
        } else if (list == "runs_not_run") {
            Object(v, path);
            r.outcome.notRun.push_back({TextAt(v, "name", path), TextAt(v, "why", path)});
            Charge(sizeof(RunNotRun) + r.outcome.notRun.back().why.size(), path);
        } else if (list == "progress_codes") {
            Object(v, path);
            const ProgressCodeView c{uint32_t(NumberAt(v, "value", path, 32)),
                                     NumberAt(v, "time_ns", path)};
            if (NumberAt(v, "code", path) != (c.value & 0xFFF)) {
                Fail(Join(path, "code"), "the low 12 bits of value");
            }
            Charge(sizeof c, path);
            r.progressCodes.push_back(c);
        } else if (list == "services") {
            Object(v, path);
            TextAt(v, "call", path); // the call as text, written from the fields below
            ServiceRecord s{ReadServiceCall(v, path), NumberAt(v, "status", path),
                            NumberAt(v, "time_ns", path)};
            // As in EntryBytes, each argument and result is charged a flat amount and not
            // measured.
            Charge(sizeof s + 64 * (s.call.arguments.size() + s.call.results.size()) +
                       StringBytes(s.call.outcome),
                   path);
            r.services.push_back(std::move(s));
        } else if (list == "hobs") {
            Object(v, path);
            HobView h;
            h.address = uint32_t(NumberAt(v, "address", path, 32));
            h.type = uint16_t(NumberAt(v, "type", path, 16));
            h.typeName = TextAt(v, "type_name", path);
            h.length = uint16_t(NumberAt(v, "length", path, 16));
            h.name = OptionalText(v, "name", path);
            h.guid = OptionalText(v, "guid", path);
            const std::string at = Join(path, "fields");
            // The values of a HOB's fields are strings in the report, even where they show a
            // number.
            for (auto& [name, value] : Object(Need(v, "fields", path), at).members()) {
                h.fields.push_back({name, Text(value, at, name)});
            }
            Charge(sizeof h + 80 * h.fields.size(), path);
            r.hobs.push_back(std::move(h));
        } else if (list == "allocations") {
            Object(v, path);
            r.allocations.push_back({NumberAt(v, "address", path),
                                     uint32_t(NumberAt(v, "pages", path, 32)),
                                     uint32_t(NumberAt(v, "memory_type", path, 32))});
            Charge(sizeof(AllocationRecord), path);
        } else if (list == "final_registers") {
            Object(v, path);
            FinalRegister f{TextAt(v, "device", path), TextAt(v, "space", path),
                            NumberAt(v, "address", path), uint8_t(NumberAt(v, "width", path, 8)),
                            NumberAt(v, "value", path)};
            if (f.space != "mmio" && f.space != "io" && f.space != "msr" && f.space != "cr") {
                Fail(Join(path, "space"), "mmio, io, msr or cr");
            }
            Charge(sizeof f + StringBytes(f.device), path);
            r.finalRegisters.push_back(std::move(f));
        }
    }

    void DeliverSection(const std::string& key, ReportValue v, uint64_t nodes) {
        const std::string path = Join("sections", key);
        BootRecord& r = record_;
        // These two sections go to their own fields of the record and return before the count of
        // section values, which covers only the sections kept as trees.
        if (key == "polls") {
            Array(v, path);
            for (size_t i = 0; i < v.items().size(); ++i) {
                const std::string at = Item(path, i);
                const ReportValue& p = Object(v.items()[i], at);
                PollRecord poll;
                poll.first = ReadAccess(p, at);
                poll.reads = NumberAt(p, "reads", at);
                poll.pauses = NumberAt(p, "pauses", at);
                poll.lastTimeNs = NumberAt(p, "last_time_ns", at);
                poll.lastValue = NumberAt(p, "last_value", at);
                // The member must be present; null leaves the name empty, which the writer turns
                // into null again.
                const ReportValue& w = Need(p, "wait_ran_out", at);
                if (w.kind() != ReportValue::Kind::Null) {
                    poll.waitRanOut = Text(w, at, "wait_ran_out");
                }
                Charge(sizeof poll + EntryBytes(poll.first), at);
                r.polls.push_back(std::move(poll));
            }
            return;
        }
        if (key == "unmapped_memory") {
            Array(v, path);
            for (size_t i = 0; i < v.items().size(); ++i) {
                const std::string at = Item(path, i);
                const ReportValue& u = Object(v.items()[i], at);
                r.unmappedMemory.push_back({NumberAt(u, "address", at), NumberAt(u, "length", at),
                                            NumberAt(u, "unmapped_bytes", at)});
            }
            return;
        }
        // The builder limits each section by itself; this holds all of them together to the same
        // number. Two sections of 60 percent of the limit each pass alone, and the second is
        // refused here.
        sectionNodes_ += nodes;
        if (sectionNodes_ > RecordLimits::SectionValues) {
            Fail(path, "sections of at most " + std::to_string(RecordLimits::SectionValues) +
                           " values in all");
        }
        // An estimate: each value is charged at twice its own size, to allow for names, text and
        // spare room.
        Charge(nodes * sizeof(ReportValue) * 2, path);
        // The report holds no title, so the key serves as both.
        r.sections.push_back({key, key, std::move(v)});
    }

    void DeliverMember(const std::string& key, const ReportValue& v) {
        BootRecord& r = record_;
        if (key == "schema") {
            // The writer puts the schema first, so a report of its making with another schema is
            // refused before any of its lists are read.
            if (v.kind() != ReportValue::Kind::Text || v.text() != ReportSchema) {
                // True for any other schema with this prefix, a newer one included; it only
                // chooses the wording of the refusal.
                const bool older =
                    v.kind() == ReportValue::Kind::Text && v.text().rfind("socsim-report/", 0) == 0;
                throw RecordError(std::string("schema: expected \"") + ReportSchema + "\" (" +
                                  (older ? "a report of another version of socsim: save it again"
                                         : "not a socsim boot report") +
                                  ")");
            }
        } else if (key == "verdict") {
            Object(v, key); // computed again from the record
        } else if (key == "platform") {
            r.platform = Text(v, key);
        } else if (key == "engine") {
            r.engine = Text(v, key);
        } else if (key == "virtual_time_ns") {
            r.virtualTimeNs = Number(v, key);
        } else if (key == "trace_entries") {
            r.traceEntries = Number(v, key);
        } else if (key == "entry_status") {
            Object(v, key);
            for (const char* run : {"pre_memory", "post_memory"}) {
                // Both statuses must be present. Null leaves the status unset, which is not the
                // same as a status of 0.
                const ReportValue& s = Need(v, run, key);
                std::optional<EFI_STATUS>& out = std::string(run) == "pre_memory"
                                                     ? r.outcome.preMemoryStatus
                                                     : r.outcome.postMemoryStatus;
                if (s.kind() != ReportValue::Kind::Null) {
                    out = Number(s, key, run);
                }
            }
        } else if (key == "stopped") {
            // Null means that the boot was not stopped, the same as when the member is absent.
            if (v.kind() != ReportValue::Kind::Null) {
                Object(v, key);
                r.outcome.stopped = BootStop{TextAt(v, "run", key), NumberAt(v, "time_ns", key),
                                             TextAt(v, "what", key)};
            }
        } else if (key == "accesses_per_device") {
            for (auto& [device, counts] : Object(v, key).members()) {
                const std::string at = Join(key, device);
                Object(counts, at);
                r.accessesPerDevice.push_back(
                    {device, NumberAt(counts, "reads", at), NumberAt(counts, "writes", at)});
            }
            Charge(r.accessesPerDevice.size() * 64, key);
        }
    }

    BootRecord& record_;
    const ReadOptions& options_;
    std::vector<Frame> frames_;
    std::set<std::string> topKeys_;
    // Holds one unit at a time and is used again for the next after each delivery.
    UnitBuilder unit_;
    unsigned skipDepth_ = 0;
    bool sawRoot_ = false;
    uint64_t sectionNodes_ = 0;
    uint64_t held_ = 0;
    // Counts the entries checked, whether or not they were kept.
    uint64_t traceRead_ = 0;
};

} // namespace

BootRecord ReadRecordJson(std::string_view text, const ReadOptions& options) {
    // The size is checked before any parsing, so an oversized text costs nothing more.
    if (text.size() > RecordLimits::Bytes) {
        throw RecordError("a report of at most " + std::to_string(RecordLimits::Bytes >> 20) +
                          " MiB");
    }
    BootRecord record;
    RecordReader reader(record, options);
    // The result needs no check: each handler returns true or throws, and a syntax error or text
    // after the root object throws from parse_error. On a throw the half-filled record is dropped
    // and the caller gets none of it.
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    return record;
}

} // namespace sim
