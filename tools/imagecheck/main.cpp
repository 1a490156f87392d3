// Checks the 32-bit image before it is accepted by the build: it must run in place from
// read-only flash (no writable section), stand alone (no import), be rebasable (base
// relocations of the one type the loader applies) and use no SSE, AVX, MMX or x87
// instruction (the processor state for them is not set up when it runs). Prints the size and
// sections. With the linker's map, the read-only data that the linker merged into the end of a
// code section is told apart from the code and not disassembled.
//
// Exit status: 0 the image passes, 1 it fails a check (a malformed image, or a map that does not
// fit it, included), 2 a usage error, an image or map file that cannot be read, or a
// disassembler that cannot be run.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hostio/ReadRegularFile.h"
#include "pe/LinkerMap.h"
#include "pe/PeFile.h"

namespace {

using pe::Hex;

struct Options {
    std::string image;
    std::string objdump = "llvm-objdump-16";
    std::string name; // what the report calls the image (it may be checked under another name)
    std::string map;  // the linker's map of the image, or empty
    bool quiet = false;
};

std::string Flags(uint32_t c) {
    std::string s;
    auto add = [&](uint32_t bit, const char* name) {
        if (c & bit) {
            s += s.empty() ? name : std::string(", ") + name;
        }
    };
    add(pe::SectionCode, "code");
    add(pe::SectionInitializedData, "data");
    add(pe::SectionUninitializedData, "zero-filled");
    add(pe::SectionDiscardable, "discardable");
    add(pe::SectionRead, "read");
    add(pe::SectionWrite, "WRITE");
    add(pe::SectionExecute, "execute");
    return s;
}

// The disassembler could not be run or failed: not a fault of the image.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An instruction that needs SSE, AVX, MMX or x87 state: by its registers or by its mnemonic.
bool Forbidden(const std::string& mnemonic, const std::string& operands) {
    for (const char* reg : {"%xmm", "%ymm", "%zmm", "%mm", "%st", "%mxcsr"}) {
        if (operands.find(reg) != std::string::npos) {
            return true;
        }
    }
    // The AVX-512 mask registers %k0 to %k7.
    for (size_t at = operands.find("%k"); at != std::string::npos;
         at = operands.find("%k", at + 2)) {
        if (at + 2 < operands.size() && operands[at + 2] >= '0' && operands[at + 2] <= '7') {
            return true;
        }
    }
    if (!mnemonic.empty() && mnemonic[0] == 'f') {
        return true; // every x87 mnemonic, and fxsave/fxrstor
    }
    if (!mnemonic.empty() && mnemonic[0] == 'v') {
        // Every VEX- or EVEX-encoded vector mnemonic starts with v, as do a few that have
        // nothing to do with vector state: the segment checks and the virtualisation ones.
        static const char* const plain[] = {"verr",    "verw",    "vmcall", "vmlaunch", "vmresume",
                                            "vmxoff",  "vmxon",   "vmread", "vmwrite",  "vmptrld",
                                            "vmptrst", "vmclear", "vmfunc", "vmrun",    "vmload",
                                            "vmsave",  "vmmcall", "vmgexit"};
        for (const char* p : plain) {
            if (mnemonic.rfind(p, 0) == 0) {
                return false;
            }
        }
        return true;
    }
    if (mnemonic == "wait") {
        return true; // waits for pending x87 exceptions
    }
    static const char* const others[] = {"emms",   "ldmxcsr", "stmxcsr", "movnti",   "sfence",
                                         "lfence", "mfence",  "clflush", "maskmovq", "prefetch",
                                         "xsave",  "xrstor",  "(bad)"};
    for (const char* o : others) {
        if (mnemonic.rfind(o, 0) == 0) {
            return true;
        }
    }
    return false;
}

struct ScanResult {
    size_t instructions = 0;
    std::vector<std::string> forbidden;
    std::vector<std::string> unread; // code sections in which no instruction was found
};

extern "C" char** environ;

// Disassembles the code sections in one run of the disassembler, started without a shell (the
// section names and the path are the image's and the user's input, passed as they are), and
// looks at every instruction.
// Instructions at the addresses of Data are not looked at.
ScanResult ScanInstructions(const Options& o, const pe::Image& image,
                            const std::vector<pe::DataRange>& data) {
    ScanResult r;
    std::vector<std::string> args{o.objdump, "-D", "--no-show-raw-insn"};
    std::map<std::string, size_t> found;
    for (auto& s : image.sections) {
        if (pe::IsCodeSection(s) && found.emplace(s.name, 0).second) {
            args.push_back("--section=" + s.name);
        }
    }
    if (found.empty()) {
        return r;
    }
    // The disassembler knows no "--": a path that starts with a dash is given as ./-path.
    args.push_back(o.image.rfind('-', 0) == 0 ? "./" + o.image : o.image);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        throw ToolError(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, o.objdump.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        throw ToolError("cannot run " + o.objdump + ": " + std::strerror(spawned));
    }
    FILE* p = fdopen(pipeFds[0], "r");
    std::string current; // the section being listed
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    const std::string heading = "Disassembly of section ";
    while (p != nullptr && (length = getline(&buffer, &capacity, p)) >= 0) {
        std::string text(buffer, size_t(length));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (text.rfind(heading, 0) == 0 && !text.empty() && text.back() == ':') {
            current = text.substr(heading.size(), text.size() - heading.size() - 1);
            continue;
        }
        // "fff00220: \tpushl\t%ebp": an address, then the instruction after a tab. Shorter
        // addresses are padded with spaces in front ("  100220: \txorps ...").
        const size_t start = text.find_first_not_of(' ');
        const size_t colon = text.find(':');
        if (start == std::string::npos || colon == std::string::npos || colon == start ||
            text.find_first_not_of("0123456789abcdef", start) != colon) {
            continue;
        }
        const size_t tab = text.find('\t', colon);
        if (tab == std::string::npos) {
            continue;
        }
        const uint64_t address = std::strtoull(text.c_str() + start, nullptr, 16);
        bool inData = false;
        for (const pe::DataRange& d : data) {
            inData = inData || (address >= d.start && address < d.end);
        }
        if (inData) {
            continue;
        }
        const std::string rest = text.substr(tab + 1);
        const size_t sep = rest.find_first_of("\t ");
        const std::string mnemonic = rest.substr(0, sep);
        const std::string operands = sep == std::string::npos ? "" : rest.substr(sep + 1);
        if (mnemonic.empty()) {
            continue;
        }
        ++r.instructions;
        if (auto it = found.find(current); it != found.end()) {
            ++it->second;
        }
        if (Forbidden(mnemonic, operands)) {
            r.forbidden.push_back(text.substr(start, colon - start) + ": " + rest);
        }
    }
    std::free(buffer);
    if (p != nullptr) {
        std::fclose(p);
    } else {
        close(pipeFds[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw ToolError(o.objdump + " failed on " + o.image);
    }
    for (auto& [name, count] : found) {
        if (count == 0) {
            r.unread.push_back(name);
        }
    }
    return r;
}

int Run(const Options& o) {
    const pe::Image image = pe::Load(o.image);
    std::vector<std::string> errors;

    if (image.machine != 0x14C) {
        errors.push_back("the machine is " + Hex(image.machine) + ", not 32-bit x86 (0x14C)");
    }
    if (uint64_t(image.imageBase) + image.sizeOfImage > 0x100000000ull) {
        errors.push_back("the image does not fit below 4 GiB at its base");
    }
    for (auto& s : image.sections) {
        if (s.characteristics & (pe::SectionWrite | pe::SectionUninitializedData) ||
            s.name == ".data" || s.name == ".bss" || s.name == ".tls") {
            errors.push_back("section " + s.name + " is writable or zero-filled (" +
                             Flags(s.characteristics) + "): the image runs from read-only flash");
        }
    }
    const struct {
        unsigned index;
        const char* what;
    } mustBeEmpty[] = {{pe::ImportDirectory, "an import directory"},
                       {pe::ImportAddressTableDirectory, "an import address table"},
                       {pe::DelayImportDirectory, "delay imports"},
                       {pe::TlsDirectory, "thread-local storage"}};
    for (auto& d : mustBeEmpty) {
        if (image.directory(d.index).size != 0) {
            errors.push_back(std::string("the image has ") + d.what +
                             ": nothing can be linked to it at run time");
        }
    }
    size_t relocated = 0;
    for (auto& r : image.relocations) {
        if (r.type == pe::RelocationHighLow) {
            ++relocated;
        } else if (r.type != pe::RelocationAbsolute) {
            errors.push_back("relocation type " + std::to_string(r.type) + " at RVA " + Hex(r.rva) +
                             " is not a 32-bit address");
        }
    }
    if (image.characteristics & pe::FileRelocationsStripped) {
        errors.push_back("the image was linked without base relocations and cannot be shadowed");
    }
    const pe::Section* entry = image.SectionAt(image.entryPointRva);
    if (entry == nullptr || (entry->characteristics & pe::SectionExecute) == 0) {
        errors.push_back("the entry point does not lie in an executable section");
    }
    const std::vector<pe::DataRange> data =
        o.map.empty() ? std::vector<pe::DataRange>{} : pe::ReadMergedDataRanges(o.map, image);
    const ScanResult scan = ScanInstructions(o, image, data);
    for (auto& f : scan.forbidden) {
        errors.push_back("SSE, AVX, MMX or x87 instruction: " + f);
    }
    for (auto& n : scan.unread) {
        errors.push_back("section " + n + " holds code, but " + o.objdump +
                         " listed no instruction in it: its code is unchecked");
    }

    if (!o.quiet) {
        std::printf("image %s: %zu bytes in the file, %s bytes in memory at %s, entry %s\n",
                    o.name.c_str(), image.file.size(), Hex(image.sizeOfImage).c_str(),
                    Hex(image.imageBase).c_str(),
                    Hex(uint64_t(image.imageBase) + image.entryPointRva).c_str());
        std::printf("  %-8s %-12s %-8s %-8s %s\n", "section", "address", "size", "in file",
                    "flags");
        for (auto& s : image.sections) {
            std::printf("  %-8s %-12s %-8s %-8s %s\n", s.name.c_str(),
                        Hex(uint64_t(image.imageBase) + s.virtualAddress).c_str(),
                        Hex(s.virtualSize).c_str(), Hex(s.rawSize).c_str(),
                        Flags(s.characteristics).c_str());
        }
        uint64_t dataBytes = 0;
        for (const pe::DataRange& d : data) {
            dataBytes += d.end - d.start;
        }
        std::printf("  %zu base relocations, %zu instructions checked", relocated,
                    scan.instructions);
        if (!data.empty()) {
            std::printf(", %s bytes of read-only data in code sections left out",
                        Hex(dataBytes).c_str());
        }
        std::printf("\n");
    }
    for (auto& e : errors) {
        std::fprintf(stderr, "imagecheck: %s: %s\n", o.name.c_str(), e.c_str());
    }
    return errors.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Checks a 32-bit PE image for the module's flash: no writable section, no "
                 "import, base relocations of one type, no SSE, AVX, MMX or x87 instruction.",
                 "imagecheck"};
    app.footer("Exit status: 0 the image passes; 1 it fails a check (a malformed image or a map "
               "that does not fit it included); 2 a usage error, an image or map that cannot be "
               "read, or a disassembler that cannot be run.");
    app.add_option("IMAGE", o.image, "the PE32 image to check")->required();
    app.add_option("--objdump", o.objdump, "the disassembler")->capture_default_str();
    app.add_option("--name", o.name, "what the report calls the image (default: IMAGE)");
    app.add_option("--map", o.map,
                   "the linker's map of the image: its read-only data at the end of a code "
                   "section is not disassembled");
    app.add_flag("--quiet", o.quiet, "print only the faults");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    if (o.name.empty()) {
        o.name = o.image;
    }
    try {
        return Run(o);
    } catch (const pe::InputError& e) {
        std::fprintf(stderr, "imagecheck: %s\n", e.what());
        return 2;
    } catch (const ToolError& e) {
        std::fprintf(stderr, "imagecheck: %s\n", e.what());
        return 2;
    } catch (const pe::FormatError& e) {
        std::fprintf(stderr, "imagecheck: %s\n", e.what());
        return 1;
    } catch (const pe::MapError& e) {
        std::fprintf(stderr, "imagecheck: %s: %s\n", o.name.c_str(), e.what());
        return 1;
    }
}
