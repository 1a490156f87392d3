// The image checks: the real image passes them, and an image with writable data, an import,
// an SSE or an x87 instruction fails them with a message that names the fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
    int status;
    std::string output;
};

Outcome RunImageCheck(const std::string& image) {
    const std::string cmd =
        std::string(IMAGECHECK) + " --objdump '" + IMAGE_OBJDUMP + "' '" + image + "' 2>&1";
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
    };
    for (auto& c : cases) {
        const Outcome o = RunImageCheck(std::string(BAD_IMAGE_DIR) + "/" + c.file);
        EXPECT_EQ(o.status, 1) << c.file << ":\n" << o.output;
        EXPECT_NE(o.output.find(c.message), std::string::npos) << c.file << ":\n" << o.output;
    }
}

} // namespace
