// The compiler support of the image called under the emulator as compiled code calls it, the
// engine's refusal of a write into the read-only image, and socsim running an image it names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"
#include "sim/EmulatedEngine.h"
#include "support/RunCommand.h"
#include "support/ScratchDir.h"

namespace {

class HelperImage : public ::testing::Test {
  protected:
    HelperImage() : engine(HELPER_IMAGE) {
        doc = sim::ConfigDocument::Parse(sim::DefaultPlatformText(), "default.toml");
        board = sim::BuildBoard(*doc, "default");
        engine.Attach(*board.platform, *board.core);
    }
    uint32_t Rva(const char* symbol) {
        const uint32_t rva = engine.SymbolRva(symbol);
        EXPECT_NE(rva, 0u) << symbol << " is not in the map file";
        return rva;
    }
    static uint32_t Lo(uint64_t v) { return uint32_t(v); }
    static uint32_t Hi(uint64_t v) { return uint32_t(v >> 32); }
    // The compiler's helpers (named with two underscores) pop their arguments; C functions
    // leave them to the caller.
    uint64_t Call2(const char* symbol, uint64_t a, uint64_t b) {
        const bool helper = std::strncmp(symbol, "__", 2) == 0;
        return engine.CallImageFunction(Rva(symbol), {Lo(a), Hi(a), Lo(b), Hi(b)}, helper);
    }

    std::unique_ptr<sim::ConfigDocument> doc;
    sim::Board board;
    sim::EmulatedEngine engine;
};

TEST_F(HelperImage, DivisionHelpersMatchTheHost) {
    const uint64_t values[] = {1, 3, 10, 3579545, 0xFFFFFFFF, 0x100000000ull, 0x1FFFFFFFFull,
                               0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0x123456789ABCDEF0ull,
                               0xFEDCBA9876543210ull,
                               // Where a quotient estimated from the divisor's top word is
                               // one off: divisors just above a word, and full ones.
                               0x80000000, 0x100000001ull, 0x17FFFFFFFull, 0x7FFFFFFFFFFFFFFFull,
                               0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFEull};
    for (uint64_t a : values) {
        for (uint64_t b : values) {
            // The helpers themselves (they pop their arguments), then compiled callers.
            ASSERT_EQ(Call2("__aulldiv", a, b), a / b) << a << " / " << b;
            ASSERT_EQ(Call2("__aullrem", a, b), a % b) << a << " % " << b;
            ASSERT_EQ(Call2("_Divide", a, b), a / b);
            ASSERT_EQ(Call2("_Remainder", a, b), a % b);
            const uint64_t c = b ^ 0x5A5A5A5A5ull;
            ASSERT_EQ(engine.CallImageFunction(Rva("_DivideTwice"),
                                               {Lo(a), Hi(a), Lo(b), Hi(b), Lo(c), Hi(c)}),
                      a / b + (a % c) * 3 + (b ^ c));
            // Signed, with a negative divisor; INT64_MIN / -1 is undefined on the host.
            const int64_t sa = int64_t(a), sb = -int64_t(b >> 1 | 1);
            if (sa == INT64_MIN && sb == -1) {
                continue;
            }
            for (int64_t d : {sb, -sb}) {
                ASSERT_EQ(int64_t(Call2("__alldiv", uint64_t(sa), uint64_t(d))), sa / d);
                ASSERT_EQ(int64_t(Call2("__allrem", uint64_t(sa), uint64_t(d))), sa % d);
                ASSERT_EQ(int64_t(Call2("_SignedDivide", uint64_t(sa), uint64_t(d))), sa / d);
                ASSERT_EQ(int64_t(Call2("_SignedRemainder", uint64_t(sa), uint64_t(d))), sa % d);
            }
        }
    }
}

TEST_F(HelperImage, MemoryFunctionsCopyFillAndHandleOverlap) {
    const uint32_t buffer = board.core->AllocateCoreData(256);
    uint8_t* host = board.platform->RamPointer(buffer, 256);
    auto reset = [&] {
        for (int i = 0; i < 256; ++i) {
            host[i] = uint8_t(i);
        }
    };
    reset();
    engine.CallImageFunction(Rva("_Fill"), {buffer + 10, 0x1A5, 7});
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(host[i], (i >= 10 && i < 17) ? 0xA5 : i) << i;
    }
    reset();
    engine.CallImageFunction(Rva("_Copy"), {buffer + 128, buffer, 64});
    EXPECT_EQ(std::memcmp(host + 128, host, 64), 0);
    // Overlapping moves, up and down.
    uint8_t expected[256];
    for (int shift : {5, -5}) {
        reset();
        std::memcpy(expected, host, 256);
        std::memmove(expected + 100 + shift, expected + 100, 50);
        engine.CallImageFunction(Rva("_Move"), {buffer + 100 + shift, buffer + 100, 50});
        EXPECT_EQ(std::memcmp(host, expected, 256), 0) << "shift " << shift;
    }
    reset();
    engine.CallImageFunction(Rva("_Copy"), {buffer, buffer + 1, 0});
    EXPECT_EQ(host[0], 0);
    // Words and a tail at an odd address, the source moved down over itself by a word and a
    // byte, and a fill of one byte short of a word.
    reset();
    std::memcpy(expected, host, 256);
    std::memmove(expected + 3, expected + 8, 201);
    engine.CallImageFunction(Rva("_Move"), {buffer + 3, buffer + 8, 201});
    EXPECT_EQ(std::memcmp(host, expected, 256), 0);
    reset();
    engine.CallImageFunction(Rva("_Fill"), {buffer + 1, 0, 3});
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(host[i], (i >= 1 && i < 4) ? 0 : i) << i;
    }
}

TEST_F(HelperImage, AWriteIntoTheImageStopsTheRunAndNamesAddressAndInstruction) {
    const uint32_t constant = engine.flashBase() + Rva("_Constant");
    const uint32_t function = Rva("_WriteIntoImage");
    try {
        engine.CallImageFunction(function, {});
        FAIL() << "the write was not stopped";
    } catch (const sim::EmulationError& e) {
        const std::string m = e.what();
        char address[16];
        std::snprintf(address, sizeof address, "0x%X", constant);
        EXPECT_NE(m.find("read-only image"), std::string::npos) << m;
        EXPECT_NE(m.find(address), std::string::npos) << m;
        EXPECT_NE(m.find("instruction at"), std::string::npos) << m;
    }
    // Flash is unchanged.
    EXPECT_EQ(engine.CallImageFunction(Rva("_Divide"), {0x12345678, 0, 1, 0}), 0x12345678u);
}

} // namespace

namespace {

TEST_F(HelperImage, AReturnIsCheckedAgainstTheCallingConvention) {
    for (const auto& [symbol, calleePops] :
         {std::pair{"__aulldiv", false}, std::pair{"_Divide", true}}) {
        try {
            engine.CallImageFunction(Rva(symbol), {10, 0, 3, 0}, calleePops);
            ADD_FAILURE() << symbol << " returned without complaint";
        } catch (const sim::EmulationError& e) {
            EXPECT_NE(std::string(e.what()).find("returned with ESP"), std::string::npos)
                << e.what();
        }
    }
}

// A loop with no access is stopped by the engine; one that polls, by the platform's bound on
// repeating one access, which comes from the module's longest wait (here brought down).
TEST_F(HelperImage, RunawayLoopsAreStoppedAndNamed) {
    engine.SetQuietInstructionLimit(100000);
    board.platform->bounds.identicalAccesses = 2000;
    struct Case {
        const char* function;
        const char* message;
    };
    for (const Case c : {Case{"_SpinForever", "no access in 100000 instructions"},
                         Case{"_PollForever", "repeated one access 2 001 times"}}) {
        try {
            engine.CallImageFunction(Rva(c.function), {});
            ADD_FAILURE() << c.function << " returned";
        } catch (const sim::BootError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("the module hangs"), std::string::npos);
        }
    }
    // The poll is one run record in the trace, and the hang names where it was.
    const sim::TraceEntry& last = board.platform->trace.entries.back();
    EXPECT_EQ(last.address, 0xFED00148u);
    EXPECT_EQ(last.count, 2001u);
}

TEST_F(HelperImage, DivisionByZeroStopsTheProcessor) {
    for (const char* helper : {"__aulldiv", "__aullrem", "__alldiv", "__allrem"}) {
        try {
            Call2(helper, 5, 0);
            ADD_FAILURE() << helper << " returned";
        } catch (const sim::EmulationError& e) {
            EXPECT_NE(std::string(e.what()).find("#UD"), std::string::npos) << e.what();
        }
    }
}

} // namespace

namespace {

TEST_F(HelperImage, AStackOverflowStopsTheRun) {
    EXPECT_TRUE(engine.FollowsBlocks()) << engine.WhyEveryInstruction();
    const uint32_t buffer = board.core->AllocateCoreData(16);
    // 3 + 2 + 1, and the innermost level reads the 1 of the level above it. The function
    // returns 32 bits: EDX is whatever the code left there.
    EXPECT_EQ(uint32_t(engine.CallImageFunction(Rva("_Recurse"), {3, buffer})), 7u);
    try {
        engine.CallImageFunction(Rva("_Recurse"), {100000, buffer});
        FAIL() << "the overflow was not stopped";
    } catch (const sim::EmulationError& e) {
        EXPECT_NE(std::string(e.what()).find("stack overflow"), std::string::npos) << e.what();
    }
}

// socsim --image runs the file it names on the emulated engine: a copy of the built image
// elsewhere boots with its run figures; a file that is no image is refused, nothing runs.
TEST(SocsimImage, RunsTheNamedImageAndRefusesAFileThatIsNone) {
    const testsupport::ScratchDir folder;
    const std::string& dir = folder.path();
    const std::string copy = folder / "copy.efi", cut = folder / "cut.efi";
    std::filesystem::copy_file(IMAGE_FILE, copy, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(cut, std::ios::binary) << "MZ";
    const std::string socsim = std::string(SOCSIM_PATH) + " ";

    const auto ran = testsupport::RunCommand(socsim + "--image " + copy + " 2>&1");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("(emulated engine)"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("notification: status 0x00000000"), std::string::npos) << ran.output;

    for (const std::string& args : {"--image " + cut, "--image " + dir + "/missing.efi",
                                    "--image " + dir, "--engine host --image " + copy}) {
        const auto refused = testsupport::RunCommand(socsim + args + " 2>&1");
        EXPECT_EQ(refused.status, 2) << args;
        EXPECT_NE(refused.output.find("socsim: --image "), std::string::npos) << refused.output;
        EXPECT_EQ(refused.output.find("Boot report"), std::string::npos) << refused.output;
    }
}

// The report names the planner of the image that ran, not the one socsim was built with: on the
// default platform the two planners give the notification different blocks.
TEST(SocsimImage, TheReportNamesThePlannerOfTheImageThatRan) {
    for (const char* planner : {"greedy", "exact"}) {
        const std::string image = std::string(PLANNER_IMAGES) + "/SocInitPeim-" + planner + ".efi";
        const auto ran = testsupport::RunCommand(std::string(SOCSIM_PATH) + " --image " + image);
        ASSERT_EQ(ran.status, 0) << ran.output;
        EXPECT_NE(ran.output.find(std::string("\n  planner = ") + planner + "\n"),
                  std::string::npos)
            << planner << ":\n"
            << ran.output;
        const size_t own = ran.output.find(std::string("\n    ") + planner + ":\n");
        ASSERT_NE(own, std::string::npos) << ran.output;
        const size_t chosen = ran.output.find("chosen = ", own);
        EXPECT_EQ(ran.output.compare(chosen, 12, "chosen = yes"), 0) << planner;
    }
}

} // namespace

namespace {

// Engines made for one file share its parsing and decoding; a file that changed is read
// again, and one that became no image is refused.
TEST(EmulatedEngineImage, AFileThatChangesIsReadAgain) {
    testsupport::ScratchDir folder;
    const std::string path = folder / "image.efi";
    std::filesystem::copy_file(IMAGE_FILE, path);
    const sim::EmulatedEngine first(path);
    EXPECT_EQ(sim::EmulatedEngine(path).imageSize(), first.imageSize());

    std::filesystem::copy_file(HELPER_IMAGE, path,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) +
                                               std::chrono::seconds(2));
    const sim::EmulatedEngine helper(HELPER_IMAGE);
    const sim::EmulatedEngine changed(path);
    EXPECT_EQ(changed.imageSize(), helper.imageSize());
    EXPECT_NE(changed.imageSize(), first.imageSize());
    EXPECT_TRUE(changed.FollowsBlocks()) << changed.WhyEveryInstruction();

    std::ofstream(path, std::ios::binary | std::ios::trunc) << "MZ";
    EXPECT_THROW(sim::EmulatedEngine{path}, sim::EmulationError);
}

} // namespace
