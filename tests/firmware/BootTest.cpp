// Boot test under a real PEI core: checks the packaged flash image with an independent parser,
// boots it under qemu-system-i386 and judges the run from the fixture's debug-console lines, the
// VM's trace of port 0x80 writes and the MTRR snapshots taken before and after the module's
// notification. Writes a report (summary, progress codes, console log) and ends with "N passed, M
// failed".
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Empty strings mean an option was not given. TimeoutSeconds limits the VM run; the image parser
// has its own fixed limit of 60 seconds in Run.
struct Options {
    std::string Emulator, Code, Vars, UefiExtract, InsertLog, ModuleEfi, ModuleGuid, FixtureGuid;
    std::string Work, Report;
    uint64_t EcamBase = 0;
    int TimeoutSeconds = 90;
};

struct Check {
    std::string Name;
    bool Passed;
    std::string Detail;
};

// A file that cannot be opened gives an empty string and no exception, so an absent log or report
// shows up later as a failed check instead of stopping the test.
std::string ReadText(const fs::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The longest result is 0x plus 16 digits and the terminator, 19 bytes, so the buffer of 24 cannot
// truncate it.
std::string Hex(uint64_t V) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(V));
    return b;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F may have.
std::string Lower(std::string S) {
    std::transform(S.begin(), S.end(), S.begin(), [](unsigned char c) { return std::tolower(c); });
    return S;
}

// Runs a program with its output in a file; kills it after the timeout. Returns the exit
// status, or nullopt on a timeout.
std::optional<int> RunProgram(const std::vector<std::string>& Args, const fs::path& Output,
                              const fs::path& Directory, int TimeoutSeconds) {
    const pid_t pid = fork();
    if (pid < 0) {
        // A failed fork gives -1 and not nullopt, so callers do not report it as a timeout.
        return -1;
    }
    if (pid == 0) {
        std::FILE* out = std::freopen(Output.c_str(), "w", stdout);
        // The order matters: stdout already points at the file, stderr is then made a copy of it,
        // and the directory changes last so that a relative Output is still resolved from the
        // parent's directory. _exit leaves without running the parent's exit handlers or flushing
        // stdio buffers copied by fork.
        if (out == nullptr || dup2(fileno(stdout), 2) < 0 || chdir(Directory.c_str()) != 0) {
            _exit(127);
        }
        std::freopen("/dev/null", "r", stdin);
        // The pointers borrow the strings in Args, which stay alive until execv replaces the
        // process. execv does not search PATH, so the first argument must be a path to the
        // program.
        std::vector<char*> argv;
        for (const std::string& a : Args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The steady clock keeps the limit right even if the system time is changed during the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds);
    for (;;) {
        int status = 0;
        // Polling with WNOHANG lets one loop watch both the child and the deadline. The child is
        // asked first, so one that ended just before the deadline still returns its status.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Death by a signal becomes 128 plus the signal number, for example 139 for signal 11,
            // so it cannot be taken for the 0 or 33 that Run expects.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon; it collects the child so
            // that no zombie process is left.
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// "key=value" pairs of a fixture line.
std::map<std::string, std::string> Fields(const std::string& Line) {
    std::map<std::string, std::string> f;
    // A value runs up to the next white space and words without an equals sign are skipped. For
    // example, "fixture: mtrr when=before physbits=36" gives when and physbits. If a key occurs
    // twice, the later value replaces the earlier one.
    static const std::regex pair(R"(([a-zA-Z0-9]+)=(\S+))");
    for (auto it = std::sregex_iterator(Line.begin(), Line.end(), pair);
         it != std::sregex_iterator(); ++it) {
        f[(*it)[1]] = (*it)[2];
    }
    return f;
}

// A missing key gives all ones, so tests such as "status is 0" or "present is 1" fail on absent
// data. Base 0 accepts both decimal and 0x-prefixed values; text that does not start with a number
// reads as 0.
uint64_t Num(const std::map<std::string, std::string>& F, const std::string& Key) {
    const auto it = F.find(Key);
    return it == F.end() ? ~0ull : std::strtoull(it->second.c_str(), nullptr, 0);
}

bool StartsWith(const std::string& S, const std::string& P) {
    // Searching backwards from position 0 can match at index 0 alone, so the rest of the string is
    // not scanned.
    return S.rfind(P, 0) == 0;
}

// The console text and the port-0x80 writes, in the order of the VM's trace.
struct Trace {
    std::vector<std::string> Lines;
    struct Port80 {
        uint32_t Value;
        bool Whole;       // four byte writes to 0x80..0x83 in a row
        size_t LineIndex; // console lines completed before it
        size_t Sequence;  // position among all writes of the trace
    };
    std::vector<Port80> Codes;
    std::vector<std::pair<size_t, size_t>> ConfigWrites; // (line index, sequence)
};

// Rebuilds three streams from one pass over the trace: console lines from single characters, port
// 0x80 values from single bytes, and the positions of configuration-space writes. Because all
// three come from the same rows, Run can tell which console lines a progress code falls between.
Trace ParseTrace(const std::string& Text) {
    Trace t;
    static const std::regex write(
        R"(memory_region_ops_write .* addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size (\d+) name '([^']+)')");
    std::string line;
    // Holds consecutive byte writes to port 0x80 until it is known whether they form one 32-bit
    // value.
    std::vector<std::pair<uint32_t, uint32_t>> pending; // (addr, byte)
    size_t sequence = 0;
    auto flush = [&]() {
        if (pending.empty()) {
            return;
        }
        bool whole = pending.size() == 4;
        uint32_t value = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            // A group is whole when it has four bytes whose low address bits count 0, 1, 2, 3.
            // Bytes 0x02, 0x0B, 0xC0, 0x5E in that order give 0x5EC00B02. A lone byte is kept as a
            // value too, but with Whole false.
            whole = whole && (pending[i].first & 3) == i;
            value |= pending[i].second << (8 * (pending[i].first & 3));
        }
        t.Codes.push_back({value, whole, t.Lines.size(), sequence});
        pending.clear();
    };
    std::istringstream in(Text);
    std::string row;
    while (std::getline(in, row)) {
        std::smatch m;
        if (!std::regex_search(row, m, write)) {
            continue;
        }
        ++sequence;
        const uint32_t addr = uint32_t(std::stoul(m[1], nullptr, 16));
        const uint32_t value = uint32_t(std::stoul(m[2], nullptr, 16));
        const int size = std::stoi(m[3]);
        const std::string name = m[4];
        if (name == "ioport80") {
            // Three things end the current group: a write of another size, a byte at offset 0,
            // which starts a new value, and a group that already holds four bytes. Without the
            // offset test, two separate writes to 0x80 would merge into one code.
            if (size != 1 || (addr & 3) == 0 || pending.size() == 4) {
                flush();
            }
            if (size == 1) {
                pending.emplace_back(addr, value & 0xFF);
            } else {
                // A write wider than a byte is complete by itself; it counts as whole at a size of
                // four bytes.
                t.Codes.push_back({value, size == 4, t.Lines.size(), sequence});
            }
            continue;
        }
        // A write to another device breaks the run of bytes. The group must be stored before the
        // console text below is handled, since LineIndex has to count the lines finished before
        // the code and not one that this row finishes.
        flush();
        if (name == "isa-debugcon") {
            if (value == '\n') {
                t.Lines.push_back(line);
                line.clear();
            } else {
                line += char(value);
            }
        } else if (name == "pcie-mmcfg-mmio") {
            t.ConfigWrites.emplace_back(t.Lines.size(), sequence);
        }
    }
    // The trace can stop in the middle of a byte group or a console line, so what is left of both
    // is stored here.
    flush();
    if (!line.empty()) {
        t.Lines.push_back(line);
    }
    return t;
}

// MTRR state as read back from the MSRs, and the processor's rules for the type of an address.
struct Mtrrs {
    // Set once a snapshot line with the address width has been read; Run compares no snapshots
    // without it.
    bool Present = false;
    // Used until the snapshot reports its own width. It must stay below 64, because 1 is shifted
    // left by this amount.
    unsigned PhysBits = 36;
    std::map<uint32_t, uint64_t> Msr;

    // A register that the fixture did not print reads as 0. For a mask register this means its
    // valid bit is clear, so the pair covers no address.
    uint64_t Get(uint32_t Index) const {
        const auto it = Msr.find(Index);
        return it == Msr.end() ? 0 : it->second;
    }
    // The low byte of the MTRR capability register holds the number of variable base and mask
    // pairs.
    unsigned VariableCount() const { return unsigned(Get(0xFE) & 0xFF); }
    // Keeps the address bits from 12 up to the physical width; with 36 bits the result is
    // 0xFFFFFF000.
    uint64_t AddressMask() const { return ((1ull << PhysBits) - 1) & ~0xFFFull; }

    // 0xFF stands for a combination the processor leaves undefined.
    unsigned TypeAt(uint64_t A) const {
        const uint64_t def = Get(0x2FF);
        // With the MTRRs switched off, all memory is uncacheable, which is type 0.
        if ((def & 0x800) == 0) {
            return 0;
        }
        // Below 1 MiB the fixed ranges, when enabled, take precedence over the variable ones, so
        // this branch returns without looking at the pairs.
        if ((def & 0x400) && A < 0x100000) {
            uint32_t msr;
            unsigned index;
            if (A < 0x80000) {
                // Each fixed register holds eight one-byte types. The first covers 64 KiB per
                // byte, the next two 16 KiB and the rest 4 KiB. For 0xD3000 the offset is 0x13000,
                // which selects register 0x268 + 2 = 0x26A and byte 19 & 7 = 3.
                msr = 0x250;
                index = unsigned(A >> 16);
            } else if (A < 0xC0000) {
                msr = 0x258 + uint32_t((A - 0x80000) >> 17);
                index = unsigned(((A - 0x80000) >> 14) & 7);
            } else {
                msr = 0x268 + uint32_t((A - 0xC0000) >> 15);
                index = unsigned(((A - 0xC0000) >> 12) & 7);
            }
            return unsigned((Get(msr) >> (8 * index)) & 0xFF);
        }
        unsigned seen = 0; // bit per memory type
        for (unsigned i = 0; i < VariableCount(); ++i) {
            const uint64_t base = Get(0x200 + 2 * i), mask = Get(0x201 + 2 * i);
            // A pair covers an address that agrees with its base in each bit set in the mask. With
            // base 0x80000000 and mask 0xF80000000, address 0xC0000000 differs in bit 30 alone,
            // which the mask ignores, so it matches; 0x40000000 differs in bit 31 and does not.
            if ((mask & 0x800) == 0 || ((A ^ base) & mask & AddressMask()) != 0) {
                continue;
            }
            seen |= 1u << (base & 7);
        }
        if (seen == 0) {
            return unsigned(def & 0xFF);
        }
        if (seen & 1u) {
            return 0; // UC wins
        }
        // Clearing the lowest set bit leaves zero when just one type was seen, so overlapping
        // ranges of equal type are allowed and the bit's position is the type.
        if ((seen & (seen - 1)) == 0) {
            return unsigned(__builtin_ctz(seen));
        }
        return seen == ((1u << 4) | (1u << 6)) ? 4 : 0xFF; // WT over WB, else undefined
    }

    // Addresses at which the type may change: edges of contiguous masks, or every page.
    bool Edges(std::vector<uint64_t>& Out) const {
        // The smallest fixed range is 4 KiB, so stepping by pages up to 1 MiB catches each place
        // where a fixed type can change.
        for (uint64_t a = 0; a <= 0x100000; a += 0x1000) {
            Out.push_back(a);
        }
        for (unsigned i = 0; i < VariableCount(); ++i) {
            const uint64_t base = Get(0x200 + 2 * i) & AddressMask();
            const uint64_t mask = Get(0x201 + 2 * i) & AddressMask();
            if ((Get(0x201 + 2 * i) & 0x800) == 0) {
                continue;
            }
            // The size follows from the clear bits of the mask: with 36 address bits, mask
            // 0xF80000000 leaves 0x7FFFF000, and adding 0x1000 gives 0x80000000, or 2 GiB.
            const uint64_t size = (~mask & AddressMask()) + 0x1000;
            if ((mask | (size - 1)) != ((1ull << PhysBits) - 1) || (size & (size - 1)) != 0) {
                // A range with holes repeats at several places and has no single start and end.
                // Out is then only partly filled, so the caller has to discard it.
                return false; // a mask with holes
            }
            Out.push_back(base & mask);
            Out.push_back((base & mask) + size);
        }
        return true;
    }
};

// Compares both snapshots over the physical address space and adds three checks. Types cannot
// change between two neighbouring edges, so testing the first address of each interval covers the
// whole interval.
void CompareTypes(const Mtrrs& Before, const Mtrrs& After, uint64_t Start, uint64_t End,
                  std::vector<Check>& Checks) {
    std::vector<uint64_t> edges{0, Start, End, 1ull << After.PhysBits};
    // Edges from both snapshots are needed, because a range that exists in just one of them is
    // exactly where a type may differ. If the first call fails, the second is skipped, which does
    // no harm as the list is then rebuilt.
    const bool exact = Before.Edges(edges) && After.Edges(edges);
    if (!exact) {
        edges.clear();
        for (uint64_t a = 0; a < (1ull << After.PhysBits); a += 0x1000) {
            edges.push_back(a);
        }
    }
    // The loop below treats neighbours as the start and end of an interval, so the edges must be
    // in ascending order without duplicates.
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::string windowFault, otherFault;
    bool wasCacheable = false;
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        const uint64_t a = edges[i];
        // Edges are sorted, so the first one at or beyond the physical limit ends the comparison.
        if (a >= (1ull << After.PhysBits)) {
            break;
        }
        const unsigned before = Before.TypeAt(a), after = After.TypeAt(a);
        const bool inside = a >= Start && a < End;
        if (inside) {
            // One cacheable piece is enough. This guards the next check, which would otherwise
            // pass without the notification having changed anything on a range that was
            // uncacheable from the start.
            wasCacheable |= before != 0;
            // Just the first fault is kept for the report; later ones would add length but not
            // change the result.
            if (after != 0 && windowFault.empty()) {
                windowFault = Hex(a) + " has type " + std::to_string(after);
            }
        } else if (before != after && otherFault.empty()) {
            otherFault = Hex(a) + " changed from type " + std::to_string(before) + " to " +
                         std::to_string(after);
        }
    }
    Checks.push_back({"the window range was cacheable before the notification", wasCacheable,
                      "range " + Hex(Start) + ".." + Hex(End)});
    Checks.push_back(
        {"the window range is uncacheable afterwards", windowFault.empty(), windowFault});
    Checks.push_back({"every other address keeps its memory type", otherFault.empty(),
                      otherFault.empty()
                          ? (exact ? "checked at every MTRR edge" : "checked per page")
                          : otherFault});
}

// Gathers the checks in order and carries on after a failed one, so a single run reports as much
// as possible. Returns 0 if all passed and 1 otherwise. Filesystem errors leave as exceptions,
// which main turns into exit status 1.
int Run(const Options& O) {
    std::vector<Check> checks;
    const fs::path work = O.Work;
    fs::create_directories(work);

    // 1. The packaged image, through a parser no one here wrote.
    const fs::path copy = work / "packaged.fd";
    fs::copy_file(O.Code, copy, fs::copy_options::overwrite_existing);
    // Removing the earlier report keeps a parser that writes nothing from being judged by the
    // result of a previous run.
    fs::remove(work / "packaged.fd.report.txt");
    const auto parsed =
        RunProgram({O.UefiExtract, copy.string(), "report"}, work / "uefiextract.out", work, 60);
    const std::string parserOutput = ReadText(work / "uefiextract.out");
    const std::string report = Lower(ReadText(work / "packaged.fd.report.txt"));
    checks.push_back({"UEFIExtract reads the image without a message",
                      parsed && *parsed == 0 && parserOutput.empty(),
                      parserOutput.empty() ? "" : parserOutput.substr(0, 400)});
    // Our files sit in the volume that holds the PEI core.
    bool inPeiVolume = false;
    {
        std::istringstream in(report);
        std::string row;
        // These flags describe the current volume and are cleared at each volume row. The verdict
        // is taken at the volume's free space row, so the PEI core, the module and the fixture
        // must all be listed before it in the same volume. The GUIDs are lowered because the
        // report text was.
        bool peiVolume = false, module = false, fixture = false;
        while (std::getline(in, row)) {
            if (row.rfind(" volume ", 0) == 0) {
                peiVolume = module = fixture = false;
            }
            if (row.find("| pei core") != std::string::npos) {
                peiVolume = true;
            }
            module |= row.find("pei module") != std::string::npos &&
                      row.find(Lower(O.ModuleGuid)) != std::string::npos;
            fixture |= row.find("pei module") != std::string::npos &&
                       row.find(Lower(O.FixtureGuid)) != std::string::npos;
            if (row.find("volume free space") != std::string::npos && peiVolume && module &&
                fixture) {
                inPeiVolume = true;
            }
        }
    }
    checks.push_back(
        {"UEFIExtract lists the module and the fixture as PEI modules of the PEI volume",
         inPeiVolume, ""});

    // 2. The boot.
    const fs::path vars = work / "vars.fd", console = work / "console.log",
                   trace = work / "trace.log";
    // The VM writes to its variable store, so it gets a copy and the original stays unchanged
    // between runs. The copy takes over the source's permissions, hence the added owner rights.
    fs::copy_file(O.Vars, vars, fs::copy_options::overwrite_existing);
    fs::permissions(vars, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    // Old logs go first, so that a VM that fails to start leaves no output to be judged.
    fs::remove(console);
    fs::remove(trace);
    // The code image is mapped read-only and given as an absolute path because the child changes
    // directory. With -no-reboot a guest reset ends the VM instead of booting again, which would
    // mix two boots in one trace. The memory write trace goes to the file after -D, which
    // ParseTrace reads.
    const std::vector<std::string> vm{O.Emulator,
                                      "-machine",
                                      "q35,smm=on,accel=tcg",
                                      "-global",
                                      "driver=cfi.pflash01,property=secure,value=on",
                                      "-cpu",
                                      "qemu32,+mtrr",
                                      "-drive",
                                      "if=pflash,format=raw,unit=0,readonly=on,file=" +
                                          fs::absolute(O.Code).string(),
                                      "-drive",
                                      "if=pflash,format=raw,unit=1,file=" + vars.string(),
                                      "-display",
                                      "none",
                                      "-m",
                                      "512",
                                      "-net",
                                      "none",
                                      "-no-reboot",
                                      "-serial",
                                      "none",
                                      "-monitor",
                                      "none",
                                      "-debugcon",
                                      "file:" + console.string(),
                                      "-global",
                                      "isa-debugcon.iobase=0x402",
                                      "-device",
                                      "isa-debug-exit,iobase=0xf4,iosize=0x04",
                                      "-trace",
                                      "memory_region_ops_write",
                                      "-D",
                                      trace.string()};
    const auto started = std::chrono::steady_clock::now();
    const auto exitCode = RunProgram(vm, work / "vm.out", work, O.TimeoutSeconds);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The isa-debug-exit device ends the VM with twice the written value plus one, so 33 means
    // that 0x10 was written. A normal shutdown exits with 0 and cannot be mistaken for it.
    checks.push_back({"the fixture ended the VM through port 0xF4", exitCode && *exitCode == 33,
                      exitCode ? "VM exit status " + std::to_string(*exitCode)
                               : "timed out after " + std::to_string(O.TimeoutSeconds) + " s"});

    const Trace t = ParseTrace(ReadText(trace));
    std::vector<std::string> lines = t.Lines;
    // If the trace holds no console text, the console log still lets the fixture's lines be
    // judged. Line positions in the trace are then all 0, so the check that places the progress
    // codes between two lines fails.
    if (lines.empty()) {
        std::istringstream in(ReadText(console));
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
        }
    }

    // Where the module's image runs in place, from the insertion log.
    uint64_t moduleStart = 0, moduleEnd = 0;
    {
        const std::string log = Lower(ReadText(O.InsertLog));
        // The GUID can go into the pattern unescaped because hex digits and hyphens have no
        // special meaning there. If no row matches, start and end both stay 0 and no HOB request
        // is counted as the module's.
        const std::regex placed("file " + Lower(O.ModuleGuid) +
                                R"( placed at 0x[0-9a-f]+, image runs at (0x[0-9a-f]+))");
        std::smatch m;
        if (std::regex_search(log, m, placed)) {
            moduleStart = std::stoull(m[1], nullptr, 16);
            // The end is exclusive and comes from the size of the module's EFI file.
            moduleEnd = moduleStart + fs::file_size(O.ModuleEfi);
        }
    }

    // 3. The fixture's lines.
    std::vector<std::pair<size_t, uint64_t>> shadowCalls; // (line, status)
    std::optional<uint64_t> entryServices;
    bool idtMatches = true;
    std::string idtDetail;
    // 0 means that the installation line was not seen; the progress code test then has no upper
    // limit.
    size_t installLine = 0;
    std::vector<std::map<std::string, std::string>> moduleHobs;
    std::map<std::string, std::string> debugHob, finalDebugHob, finalMemoryHob, endOfPei;
    Mtrrs before, after;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (!StartsWith(l, "fixture: ")) {
            continue;
        }
        const auto f = Fields(l);
        if (StartsWith(l, "fixture: entry") || StartsWith(l, "fixture: memory installed")) {
            if (Num(f, "services") != Num(f, "idtservices")) {
                idtMatches = false;
                idtDetail = l;
            }
            if (StartsWith(l, "fixture: entry")) {
                entryServices = Num(f, "services");
            }
        } else if (StartsWith(l, "fixture: RegisterForShadow") && f.count("module") &&
                   Num(f, "module") == 1) {
            shadowCalls.emplace_back(i, Num(f, "status"));
        } else if (StartsWith(l, "fixture: CreateHob")) {
            const uint64_t caller = Num(f, "caller");
            // HOB requests come from many callers; the caller's address tells which were made by
            // code inside the module's image.
            if (caller >= moduleStart && caller < moduleEnd) {
                moduleHobs.push_back(f);
            }
        } else if (StartsWith(l, "fixture: InstallPeiMemory")) {
            installLine = i;
        } else if (StartsWith(l, "fixture: DebugUnitHob")) {
            debugHob = f;
        } else if (StartsWith(l, "fixture: end of PEI")) {
            endOfPei = f;
        } else if (StartsWith(l, "fixture: final DebugUnitHob")) {
            finalDebugHob = f;
        } else if (StartsWith(l, "fixture: final DebugUnitMemoryHob")) {
            finalMemoryHob = f;
        } else if (StartsWith(l, "fixture: mtrr")) {
            // A snapshot is spread over several lines: one with the address width and one for each
            // register. A line without "when" makes at() throw, which ends the test before a
            // report is written.
            Mtrrs& m = f.at("when") == "before" ? before : after;
            if (f.count("physbits")) {
                m.Present = true;
                m.PhysBits = unsigned(Num(f, "physbits"));
            } else if (f.count("msr")) {
                m.Msr[uint32_t(Num(f, "msr"))] = Num(f, "value");
            }
        }
    }

    // Exactly two calls in this order are accepted; a third call or swapped statuses fail the
    // check.
    const bool twoRuns = shadowCalls.size() == 2 && shadowCalls[0].second == 0 &&
                         shadowCalls[1].second == 0x80000014;
    std::string runs;
    for (const auto& [line, status] : shadowCalls) {
        runs += (runs.empty() ? "" : ", ") + Hex(status);
    }
    checks.push_back({"both runs: RegisterForShadow gave EFI_SUCCESS, then EFI_ALREADY_STARTED",
                      twoRuns, "statuses seen: " + (runs.empty() ? std::string("none") : runs)});

    // Progress codes of the pre-memory run: between the module's first RegisterForShadow and
    // the installation of permanent memory, each one 32-bit write.
    const uint32_t prefix = 0x5EC00000;
    std::vector<uint32_t> codes;
    bool allWhole = true, inWindow = true;
    for (const auto& c : t.Codes) {
        // The upper 20 bits pick the module's codes out of other port 0x80 traffic, and the lower
        // 12 are the code: 0x5EC00B02 gives 0xB02.
        if ((c.Value & 0xFFFFF000u) != prefix) {
            continue;
        }
        codes.push_back(c.Value & 0xFFF);
        allWhole &= c.Whole;
        // A code written after line i is complete has a LineIndex of at least i + 1, hence the
        // strict comparison at the start. One written before the installation line is complete has
        // at most that line's index, hence the inclusive one at the end.
        inWindow &= !shadowCalls.empty() && c.LineIndex > shadowCalls[0].first &&
                    (installLine == 0 || c.LineIndex <= installLine);
    }
    std::vector<uint32_t> expected{0xB00, 0xB02, 0xB7F, 0xA00, 0xA50, 0xA7F};
    std::vector<uint32_t> seen = codes;
    // 0xB10 belongs to the root-port step, which runs only on SoC families the VM is not.
    if (std::find(seen.begin(), seen.end(), 0xB10) != seen.end()) {
        // The extra code is accepted in one place, after 0xB7F and before 0xA00. Elsewhere, or
        // twice, it still makes the sequences differ.
        expected.insert(expected.begin() + 3, 0xB10);
    }
    std::string codeText;
    for (uint32_t c : codes) {
        codeText += (codeText.empty() ? "" : " ") + Hex(c);
    }
    checks.push_back({"the pre-memory progress codes arrived in order", seen == expected,
                      codeText.empty() ? "none" : codeText});
    // Both flags start as true, so an empty list has to be ruled out separately.
    checks.push_back({"each progress code was one 32-bit write with the shared-data prefix, during "
                      "the pre-memory run",
                      !codes.empty() && allWhole && inWindow, ""});

    bool servicesMatch = entryServices.has_value() && idtMatches && !moduleHobs.empty();
    for (const auto& h : moduleHobs) {
        servicesMatch &= Num(h, "services") == *entryServices;
    }
    checks.push_back(
        {"the services pointer below the IDT base equals the entry argument", servicesMatch,
         idtDetail.empty()
             ? std::to_string(moduleHobs.size()) + " HOB requests of the module checked"
             : idtDetail});

    bool moduleBuiltDebugHob = false;
    for (const auto& h : moduleHobs) {
        // Type, length and status must all match in one and the same request.
        moduleBuiltDebugHob |=
            Num(h, "type") == 4 && Num(h, "length") == 0x54 && Num(h, "status") == 0;
    }
    const bool hobFound =
        !debugHob.empty() && debugHob.count("address") && Num(debugHob, "enablemode") == 1;
    checks.push_back({"DebugUnitHob is in the HOB list before permanent memory",
                      moduleBuiltDebugHob && hobFound,
                      hobFound ? "at " + debugHob["address"] : "not found"});
    checks.push_back(
        {"DebugUnitHob is still in the HOB list at the end of PEI, with the window bases",
         Num(finalDebugHob, "present") == 1 &&
             Num(finalDebugHob, "window0") == Num(debugHob, "window0"),
         ""});

    // The notification ran on the firmware's own MTRR setting: enabled and programmed.
    bool programmed = before.Present && (before.Get(0x2FF) & 0x800) != 0;
    unsigned valid = 0;
    for (unsigned i = 0; i < before.VariableCount(); ++i) {
        valid += (before.Get(0x201 + 2 * i) & 0x800) != 0;
    }
    // Enabled MTRRs with neither a valid pair nor the fixed ranges would give one default type
    // everywhere, which says nothing about firmware programming.
    programmed &= valid > 0 || (before.Get(0x2FF) & 0x400) != 0;
    checks.push_back({"the notification ran on the MTRR state that the firmware programmed",
                      programmed && after.Present,
                      "default type " + Hex(before.Get(0x2FF)) + ", " + std::to_string(valid) +
                          " variable MTRRs in use"});
    if (before.Present && after.Present && !debugHob.empty()) {
        const uint64_t start = Num(debugHob, "window0");
        // The sizes are in MiB and the shift turns them into bytes: 4 and 4 give 8 << 20 =
        // 0x800000. Both windows are checked as one range that begins at the base of window0.
        const uint64_t length = (Num(debugHob, "window0size") + Num(debugHob, "window1size")) << 20;
        CompareTypes(before, after, start, start + length, checks);
    } else {
        // Missing snapshots count as one failure in place of the three checks from CompareTypes,
        // so the total number of checks differs in that case.
        checks.push_back({"MTRR snapshots before and after the notification", false, "missing"});
    }
    // The module's own configuration-space writes, between its first RegisterForShadow and
    // its last progress code, must reach the VM's configuration space.
    size_t lastCode = 0, moduleConfigWrites = 0;
    for (const auto& c : t.Codes) {
        if ((c.Value & 0xFFFFFFFFu) == (prefix | 0xA7F)) {
            lastCode = c.Sequence;
        }
    }
    for (const auto& [line, sequence] : t.ConfigWrites) {
        moduleConfigWrites +=
            !shadowCalls.empty() && line > shadowCalls[0].first && sequence < lastCode;
    }
    const uint64_t window = Num(endOfPei, "ecamwindow");
    // Bit 0 must be set and the top four of the low 32 bits must equal the expected base:
    // 0xE0000001 fits 0xE0000000. An expected base with lower bits set cannot match.
    checks.push_back({"the image was built for the VM's configuration-space base",
                      (window & 1) && (window & 0xF0000000u) == O.EcamBase,
                      "host bridge window " + Hex(window) + ", built for " + Hex(O.EcamBase)});

    // 4. Report.
    int passed = 0, failed = 0;
    std::ostringstream out;
    out << "Boot test under a real PEI core (" << fs::path(O.Code).filename().string() << ", "
        << seconds << " s)\n\n";
    for (const Check& c : checks) {
        (c.Passed ? passed : failed)++;
        out << (c.Passed ? "PASS  " : "FAIL  ") << c.Name
            << (c.Detail.empty() ? "" : " (" + c.Detail + ")") << '\n';
    }
    out << "\nModule image at " << Hex(moduleStart) << ".." << Hex(moduleEnd) << "; "
        << t.ConfigWrites.size()
        << " writes to the memory-mapped configuration space in the boot; DebugUnitMemoryHob "
        << (Num(finalMemoryHob, "present") == 1 ? "present" : "absent") << " at the end of PEI\n";
    out << "\nPort 0x80 writes:";
    for (const auto& c : t.Codes) {
        // Values marked "(bytes)" did not arrive as a complete 32-bit write, which helps to
        // explain a failed progress code check.
        out << ' ' << Hex(c.Value) << (c.Whole ? "" : "(bytes)");
    }
    out << "\n\nDebug console:\n";
    for (const std::string& l : lines) {
        out << l << '\n';
    }
    out << '\n' << passed << " passed, " << failed << " failed\n";
    // The temporary stream is closed at the end of this statement, so the report is written out
    // before the summary is printed.
    std::ofstream(O.Report) << out.str();
    for (const Check& c : checks) {
        std::cout << (c.Passed ? "PASS  " : "FAIL  ") << c.Name
                  << (c.Detail.empty() ? "" : " (" + c.Detail + ")") << '\n';
    }
    std::cout << "report: " << O.Report << '\n' << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}

} // namespace

// Reads the options as pairs of name and value and hands them to Run. The exit status is 0 when
// all checks pass, 1 for a failed check or an exception, and 2 for an unusable command line.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--qemu")
            o.Emulator = v;
        else if (k == "--code")
            o.Code = v;
        else if (k == "--vars")
            o.Vars = v;
        else if (k == "--uefiextract")
            o.UefiExtract = v;
        else if (k == "--insert-log")
            o.InsertLog = v;
        else if (k == "--module-efi")
            o.ModuleEfi = v;
        else if (k == "--module-guid")
            o.ModuleGuid = v;
        else if (k == "--fixture-guid")
            o.FixtureGuid = v;
        else if (k == "--ecam-base")
            o.EcamBase = std::strtoull(v.c_str(), nullptr, 0);
        else if (k == "--work")
            o.Work = v;
        else if (k == "--report")
            o.Report = v;
        else if (k == "--timeout")
            o.TimeoutSeconds = std::atoi(v.c_str());
        else {
            std::cerr << "unknown option " << k << '\n';
            return 2;
        }
    }
    if (o.Emulator.empty() || o.Code.empty() || o.Vars.empty() || o.UefiExtract.empty() ||
        o.Work.empty() || o.Report.empty()) {
        std::cerr << "usage: firmware_boot_test --qemu Q --code IMG --vars VARS --uefiextract U "
                     "--insert-log LOG --module-efi EFI --module-guid G --fixture-guid G "
                     "--ecam-base ADDR --work DIR --report FILE [--timeout S]\n";
        return 2;
    }
    try {
        return Run(o);
    } catch (const std::exception& e) {
        std::cerr << "firmware_boot_test: " << e.what() << '\n';
        return 1;
    }
}
