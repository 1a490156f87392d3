// The image checks: the real image passes them, and an image with writable data, an import,
// an SSE or an x87 instruction fails them with a message that names the fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "pe/PeFile.h"
#include "support/RunCommand.h"
#include "support/ScratchDir.h"

namespace {

using Outcome = testsupport::CommandResult;

Outcome RunImageCheck(const std::string& image, const std::string& objdump = IMAGE_OBJDUMP,
                      const std::string& options = "") {
    return testsupport::RunCommand(std::string(IMAGECHECK) + " --objdump '" + objdump + "' " +
                                   options + " '" + image + "' 2>&1");
}

std::string MapOf(const std::string& image) {
    return image.substr(0, image.rfind('.')) + ".map";
}

// The module's read-only data is merged into the end of .text; its map tells them apart.
TEST(ImageCheck, TheModuleImagePasses) {
    const Outcome o = RunImageCheck(IMAGE_FILE, IMAGE_OBJDUMP, "--map '" + MapOf(IMAGE_FILE) + "'");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find(".text"), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find(".rdata"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("base relocations"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("bytes of read-only data in code sections left out"), std::string::npos)
        << o.output;
}

// Only what the map names as data at the end of a code section is left out: the code before
// it is checked, a section that would be all data is unchecked code, and a map that does not
// fit the image is refused.
TEST(ImageCheck, TheMapLeavesOutOnlyTheDataAtTheEndOfACodeSection) {
    const testsupport::ScratchDir scratch;
    const std::string head = "\n Start         Length     Name                   Class\n";
    const struct {
        const char* what;
        std::string table;
        int status;
        const char* message;
    } cases[] = {
        {"data after the SSE instruction",
         " 0001:00000000 00000003H .text CODE\n"
         " 0001:00000003 00000003H .rdata CODE\n",
         1, "xorps"},
        {"all of it data", " 0001:00000000 00000006H .rdata CODE\n", 1,
         "listed no instruction in it"},
        {"data before code",
         " 0001:00000000 00000003H .rdata CODE\n"
         " 0001:00000003 00000003H .text CODE\n",
         1, "line 3: data in section .text before its code (.text)"},
        {"beyond the section", " 0001:00000000 00000040H .text CODE\n", 1,
         "line 3: .text ends beyond section .text (0x6 bytes)"},
        {"a section the image lacks", " 0003:00000000 00000004H .text CODE\n", 1,
         "line 3: section 3 of"},
        {"a malformed line", " 0001 .text CODE\n", 1,
         "line 3: expected a contribution \"SSSS:OOOOOOOO LLLLLLLLH name class\""},
        {"no table", "", 1, "has no table of section contributions"},
    };
    for (auto& c : cases) {
        const std::string map = scratch.File("BadSse.map");
        std::ofstream(map) << (c.table.empty() ? std::string("no map\n") : head + c.table);
        const Outcome o = RunImageCheck(std::string(BAD_IMAGE_DIR) + "/BadSse.efi", IMAGE_OBJDUMP,
                                        "--map '" + map + "'");
        EXPECT_EQ(o.status, c.status) << c.what << ":\n" << o.output;
        EXPECT_NE(o.output.find(c.message), std::string::npos) << c.what << ":\n" << o.output;
    }
    const Outcome missing = RunImageCheck(std::string(BAD_IMAGE_DIR) + "/BadSse.efi", IMAGE_OBJDUMP,
                                          "--map /nonexistent/image.map");
    EXPECT_EQ(missing.status, 2) << missing.output;
    EXPECT_NE(missing.output.find("cannot open the map /nonexistent/image.map"), std::string::npos)
        << missing.output;
}

TEST(ImageCheck, FaultyImagesFail) {
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"BadWritable.efi", "is writable or zero-filled"},
        {"BadImport.efi", "import"},
        {"BadSse.efi", "xorps"},
        {"BadX87.efi", "fninit"},
        {"BadBss.efi", "section .data is writable or zero-filled"},
        {"BadVector.efi", "vzeroupper"},
        {"BadVector.efi", "vstmxcsr"},
        {"BadVector.efi", "ldmxcsr"},
        {"BadVector.efi", "kmovw\t%k2, %eax"},
        {"BadVector.efi", ": wait"},
        {"BadVector.efi", "movq\t%mm0, %mm1"},
        {"BadVector.efi", "fld1"},
    };
    for (auto& c : cases) {
        const Outcome o = RunImageCheck(std::string(BAD_IMAGE_DIR) + "/" + c.file);
        EXPECT_EQ(o.status, 1) << c.file << ":\n" << o.output;
        EXPECT_NE(o.output.find(c.message), std::string::npos) << c.file << ":\n" << o.output;
    }
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

uint32_t Get32(const std::vector<uint8_t>& f, size_t at) {
    uint32_t v;
    std::memcpy(&v, &f[at], 4);
    return v;
}
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    std::memcpy(&f[at], &v, 4);
}

// Copies of a fixture with one header field changed, each refused with its own message.
TEST(ImageCheck, PatchedHeadersFail) {
    const testsupport::ScratchDir scratch;
    const std::string dir = scratch.path() + "/";
    const std::vector<uint8_t> sse = ReadFile(std::string(BAD_IMAGE_DIR) + "/BadSse.efi");
    ASSERT_GT(sse.size(), 0x200u);
    const size_t coff = Get32(sse, 0x3C) + 4;
    const size_t opt = coff + 20;
    const size_t firstSection = opt + (sse[coff + 16] | (sse[coff + 17] << 8));
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&sse[firstSection])), ".text");
    const struct {
        const char* name;
        void (*patch)(std::vector<uint8_t>& f, size_t coff, size_t section);
        const char* message;
    } cases[] = {
        // Linked low: the disassembler pads the shorter addresses with spaces.
        {"low", [](std::vector<uint8_t>& f, size_t c, size_t) { Put32(f, c + 20 + 28, 0x100000); },
         "xorps"},
        {"machine",
         [](std::vector<uint8_t>& f, size_t c, size_t) {
             f[c] = 0x64;
             f[c + 1] = 0x86;
         },
         "not 32-bit x86"},
        {"stripped", [](std::vector<uint8_t>& f, size_t c, size_t) { f[c + 18] |= 1; },
         "without base relocations"},
        // Flagged CODE but not EXECUTE: still code, still checked.
        {"code-only", [](std::vector<uint8_t>& f, size_t, size_t s) { f[s + 39] &= 0xDF; },
         "xorps"},
        // A section name with quotes in it reaches the disassembler as it is.
        {"name",
         [](std::vector<uint8_t>& f, size_t, size_t s) { std::memcpy(&f[s], ".t';x;'", 8); },
         "xorps"},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> f = sse;
        c.patch(f, coff, firstSection);
        const std::string path = dir + "Patched-" + c.name + ".efi";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
        const Outcome o = RunImageCheck(path);
        EXPECT_EQ(o.status, 1) << c.name << ":\n" << o.output;
        EXPECT_NE(o.output.find(c.message), std::string::npos) << c.name << ":\n" << o.output;
    }
}

// The module image with its first base relocation turned into one of another type.
TEST(ImageCheck, ARelocationOfAnotherTypeFails) {
    const pe::Image image = pe::Load(IMAGE_FILE);
    const pe::DataDirectory rel = image.directory(pe::BaseRelocationDirectory);
    const pe::Section* s = image.SectionAt(rel.rva);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> f = image.file;
    const size_t entry = s->rawOffset + (rel.rva - s->virtualAddress) + 8;
    ASSERT_EQ(f[entry + 1] >> 4, pe::RelocationHighLow);
    f[entry + 1] = uint8_t((f[entry + 1] & 0x0F) | 0xA0);
    const testsupport::ScratchDir scratch;
    const std::string path = scratch.File("Patched-reloc.efi");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    const Outcome o = RunImageCheck(path);
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(o.output.find("relocation type 10"), std::string::npos) << o.output;
}

// A disassembler that lists nothing leaves the code unchecked, which is not a pass.
TEST(ImageCheck, NoInstructionsListedIsAFailure) {
    const Outcome o = RunImageCheck(std::string(BAD_IMAGE_DIR) + "/BadSse.efi", "true");
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(o.output.find("section .text holds code, but true listed no instruction in it"),
              std::string::npos)
        << o.output;
}

// A minimal PE32 image for the reader: headers, one section, and base relocation blocks.
std::vector<uint8_t> MakeImage(const std::vector<uint32_t>& blockSizes) {
    std::vector<uint8_t> f(0x400, 0);
    f[0] = 'M';
    f[1] = 'Z';
    Put32(f, 0x3C, 0x40);
    std::memcpy(&f[0x40], "PE\0\0", 4);
    const size_t coff = 0x44, opt = coff + 20, section = opt + 0xE0;
    f[coff] = 0x4C;
    f[coff + 1] = 0x01;
    f[coff + 2] = 1;
    f[coff + 16] = 0xE0;
    f[opt] = 0x0B;
    f[opt + 1] = 0x01;
    Put32(f, opt + 28, 0x10000000);
    Put32(f, opt + 32, 0x20);
    Put32(f, opt + 56, 0x400); // size of image
    Put32(f, opt + 60, 0x200); // size of headers
    Put32(f, opt + 92, 16);
    Put32(f, opt + 96 + 5 * 8, 0x240);
    Put32(f, opt + 96 + 5 * 8 + 4, 8 * uint32_t(blockSizes.size()));
    std::memcpy(&f[section], ".text", 5);
    Put32(f, section + 8, 0x200);
    Put32(f, section + 12, 0x200);
    Put32(f, section + 16, 0x200);
    Put32(f, section + 20, 0x200);
    Put32(f, section + 36, 0x60000020);
    for (size_t i = 0; i < blockSizes.size(); ++i) {
        Put32(f, 0x240 + 8 * i + 4, blockSizes[i]);
    }
    return f;
}

TEST(PeFile, RelocationBlocksOfBadSizeAreErrors) {
    EXPECT_NO_THROW(pe::Parse(MakeImage({8, 8})));
    // A size that wraps the offset back to the first block, one past the directory, one short.
    for (const uint32_t bad : {0xFFFFFFF8u, 0x10u, 4u}) {
        try {
            pe::Parse(MakeImage({8, bad}));
            ADD_FAILURE() << "no error for the block size " << bad;
        } catch (const pe::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find("block at RVA 0x248"), std::string::npos)
                << e.what();
        }
    }
}

// Reader inputs whose headers claim more than the file holds: refused before anything of the
// claimed size is allocated or copied.
TEST(PeFile, SizesAreCheckedBeforeAllocation) {
    const size_t opt = 0x44 + 20, section = opt + 0xE0;
    const struct {
        const char* what;
        void (*patch)(std::vector<uint8_t>& f);
        const char* message;
    } cases[] = {
        {"4 GiB image", [](std::vector<uint8_t>& f) { Put32(f, opt + 56, 0xFFFFFFFF); },
         "SizeOfImage is 0xFFFFFFFF"},
        {"relocations over a 2 GiB zero-filled section",
         [](std::vector<uint8_t>& f) {
             Put32(f, opt + 56, 0x80000400);
             Put32(f, section + 8, 0x80000000);
         },
         "SizeOfImage is 0x80000400"},
        // Within the bound: the directory is read where it lies, zero fill included.
        {"relocations over a 128 MiB zero-filled section",
         [](std::vector<uint8_t>& f) {
             Put32(f, opt + 56, 0x8000400);
             Put32(f, section + 8, 0x8000000);
             Put32(f, section + 16, 0);
         },
         "block at RVA 0x240 has the size 0x0"},
        {"no image with relocations",
         [](std::vector<uint8_t>& f) {
             Put32(f, opt + 56, 0);
             Put32(f, opt + 60, 0);
             f[0x44 + 2] = 0;
         },
         "relocation directory lies outside the image"},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> f = MakeImage({8});
        c.patch(f);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        try {
            pe::Parse(f);
            ADD_FAILURE() << "no error for " << c.what;
        } catch (const pe::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << c.what << ": KiB taken";
    }
}

// An image of many small code sections, each one return instruction.
std::vector<uint8_t> MakeManySections(unsigned count) {
    const size_t opt = 0x44 + 20, table = opt + 0xE0;
    const uint32_t headers = uint32_t((table + 40 * count + 0x1F) & ~size_t(0x1F));
    std::vector<uint8_t> f(headers + 0x20 * size_t(count), 0);
    f[0] = 'M';
    f[1] = 'Z';
    Put32(f, 0x3C, 0x40);
    std::memcpy(&f[0x40], "PE\0\0", 4);
    f[0x44] = 0x4C;
    f[0x45] = 0x01;
    f[0x46] = uint8_t(count);
    f[0x47] = uint8_t(count >> 8);
    f[0x44 + 16] = 0xE0;
    f[opt] = 0x0B;
    f[opt + 1] = 0x01;
    Put32(f, opt + 16, headers); // entry point: the first section
    Put32(f, opt + 28, 0x10000000);
    Put32(f, opt + 32, 0x20);
    Put32(f, opt + 56, uint32_t(f.size()));
    Put32(f, opt + 60, headers);
    Put32(f, opt + 92, 16);
    for (unsigned i = 0; i < count; ++i) {
        const size_t at = table + 40 * size_t(i);
        std::snprintf(reinterpret_cast<char*>(&f[at]), 8, ".t%u", i);
        const uint32_t rva = headers + 0x20 * i;
        Put32(f, at + 8, 1);
        Put32(f, at + 12, rva);
        Put32(f, at + 16, 0x20);
        Put32(f, at + 20, rva);
        Put32(f, at + 36, 0x60000020);
        f[rva] = 0xC3;
    }
    return f;
}

// Every code section is checked, and the disassembler runs once for all of them.
TEST(ImageCheck, ManyCodeSectionsTakeOneDisassemblerRun) {
    const testsupport::ScratchDir scratch;
    const std::string dir = scratch.path() + "/";
    const std::vector<uint8_t> f = MakeManySections(2000);
    const std::string image = dir + "ManySections.efi";
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    const std::string runs = dir + "objdump-runs.txt", wrapper = dir + "counting-objdump.sh";
    std::ofstream(wrapper) << "#!/bin/sh\necho run >> '" << runs << "'\nexec '" << IMAGE_OBJDUMP
                           << "' \"$@\"\n";
    ASSERT_EQ(std::system(("chmod +x '" + wrapper + "'").c_str()), 0);
    const Outcome o = RunImageCheck(image, wrapper, "--quiet");
    EXPECT_EQ(o.status, 0) << o.output.substr(0, 2000);
    std::ifstream in(runs);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "run\n");
    // Without --quiet the count of instructions shows that every section was read.
    const Outcome full = RunImageCheck(image, IMAGE_OBJDUMP);
    EXPECT_NE(full.output.find("2000 instructions checked"), std::string::npos)
        << full.output.substr(full.output.size() - 200);
}

// Usage and input errors are status 2 and name what is wrong; --help is status 0.
TEST(ImageCheck, UsageAndInputErrors) {
    const struct {
        std::string args;
        int status;
        const char* message;
    } cases[] = {
        {"--help", 0, "Exit status"},
        {"", 2, "IMAGE is required"},
        {"--frobnicate x", 2, "--frobnicate"},
        {"/nonexistent/image.efi", 2, "cannot open /nonexistent/image.efi"},
        {std::string(BAD_IMAGE_DIR), 2, "not a regular file"},
        {"--objdump /nonexistent/objdump " + std::string(BAD_IMAGE_DIR) + "/BadSse.efi", 2,
         "cannot run /nonexistent/objdump"},
    };
    for (auto& c : cases) {
        const auto [status, output] =
            testsupport::RunCommand(std::string(IMAGECHECK) + " " + c.args + " 2>&1");
        EXPECT_EQ(status, c.status) << c.args << ":\n" << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.args << ":\n" << output;
    }
}

} // namespace
