// The image checks: the real image passes them, and an image with writable data, an import,
// an SSE or an x87 instruction fails them with a message that names the fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "pe/PeFile.h"

namespace {

struct Outcome {
    int status;
    std::string output;
};

Outcome RunImageCheck(const std::string& image, const std::string& objdump = IMAGE_OBJDUMP) {
    const std::string cmd =
        std::string(IMAGECHECK) + " --objdump '" + objdump + "' '" + image + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    Outcome o{-1, ""};
    if (p == nullptr) {
        return o;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
        o.output += buf;
    }
    const int raw = pclose(p);
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return o;
}

TEST(ImageCheck, TheModuleImagePasses) {
    const Outcome o = RunImageCheck(IMAGE_FILE);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find(".text"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("base relocations"), std::string::npos) << o.output;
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
    const std::string dir = std::string(BAD_IMAGE_DIR) + "/";
    const std::vector<uint8_t> sse = ReadFile(dir + "BadSse.efi");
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
    const std::string path = std::string(BAD_IMAGE_DIR) + "/Patched-reloc.efi";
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
    EXPECT_NE(o.output.find("section .text is executable, but true listed no instruction in it"),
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

} // namespace
