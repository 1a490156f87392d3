// Checks the 32-bit image before it is accepted by the build: it must run in place from
// read-only flash (no writable section), stand alone (no import), be rebasable (base
// relocations of the one type the loader applies) and use no SSE, AVX, MMX or x87
// instruction (the processor state for them is not set up when it runs). Prints the size and
// sections.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pe/PeFile.h"

namespace {

struct Options {
    std::string image;
    std::string objdump = "llvm-objdump-16";
    std::string name; // what the report calls the image (it may be checked under another name)
    bool quiet = false;
};

std::string Hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
    return b;
}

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

// Quoted for the shell: the image's section names are input and must stay plain words.
std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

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
    std::vector<std::string> unread; // executable sections in which no instruction was found
};

// Disassembles the executable sections and looks at every instruction.
ScanResult ScanInstructions(const Options& o, const pe::Image& image) {
    ScanResult r;
    for (auto& s : image.sections) {
        if ((s.characteristics & pe::SectionExecute) == 0) {
            continue;
        }
        const std::string cmd = ShellQuote(o.objdump) + " -d --no-show-raw-insn " +
                                ShellQuote("--section=" + s.name) + " " + ShellQuote(o.image) +
                                " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) {
            throw pe::FormatError("cannot run " + o.objdump);
        }
        size_t found = 0;
        char buffer[1024];
        while (std::fgets(buffer, sizeof buffer, p)) {
            // "fff00220: \tpushl\t%ebp": an address, then the instruction after a tab. Shorter
            // addresses are padded with spaces in front ("  100220: \txorps ...").
            const char* line = buffer + std::strspn(buffer, " ");
            const char* colon = std::strchr(line, ':');
            if (colon == nullptr || colon == line ||
                std::strspn(line, "0123456789abcdef") != size_t(colon - line)) {
                continue;
            }
            const char* tab = std::strchr(colon, '\t');
            if (tab == nullptr) {
                continue;
            }
            std::string rest(tab + 1);
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) {
                rest.pop_back();
            }
            const size_t sep = rest.find_first_of("\t ");
            const std::string mnemonic = rest.substr(0, sep);
            const std::string operands = sep == std::string::npos ? "" : rest.substr(sep + 1);
            if (mnemonic.empty()) {
                continue;
            }
            ++r.instructions;
            ++found;
            if (Forbidden(mnemonic, operands)) {
                r.forbidden.push_back(std::string(line, size_t(colon - line)) + ": " + rest);
            }
        }
        if (pclose(p) != 0) {
            throw pe::FormatError(o.objdump + " failed on " + o.image);
        }
        if (found == 0) {
            r.unread.push_back(s.name);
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
    const ScanResult scan = ScanInstructions(o, image);
    for (auto& f : scan.forbidden) {
        errors.push_back("SSE, AVX, MMX or x87 instruction: " + f);
    }
    for (auto& n : scan.unread) {
        errors.push_back("section " + n + " is executable, but " + o.objdump +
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
        std::printf("  %zu base relocations, %zu instructions checked\n", relocated,
                    scan.instructions);
    }
    for (auto& e : errors) {
        std::fprintf(stderr, "imagecheck: %s: %s\n", o.name.c_str(), e.c_str());
    }
    return errors.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--objdump" && i + 1 < argc) {
            o.objdump = argv[++i];
        } else if (a == "--name" && i + 1 < argc) {
            o.name = argv[++i];
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (!a.empty() && a[0] != '-' && o.image.empty()) {
            o.image = a;
        } else {
            std::fprintf(stderr,
                         "usage: imagecheck [--objdump PATH] [--name NAME] [--quiet] IMAGE\n");
            return 2;
        }
    }
    if (o.name.empty()) {
        o.name = o.image;
    }
    if (o.image.empty()) {
        std::fprintf(stderr, "usage: imagecheck [--objdump PATH] [--name NAME] [--quiet] IMAGE\n");
        return 2;
    }
    try {
        return Run(o);
    } catch (const pe::FormatError& e) {
        std::fprintf(stderr, "imagecheck: %s\n", e.what());
        return 1;
    }
}
