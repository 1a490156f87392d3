// socsim as a program: its exit statuses on every path, and outputs that can neither overwrite
// an input nor be lost, all checked before anything runs.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunCommand.h"
#include "support/ScratchDir.h"

namespace {

using nlohmann::json;
using testsupport::CommandResult;
using testsupport::ScratchDir;

// The platform with the short root-port wait: a boot of a second or two.
const std::string kPlatform = SOCSIM_SOURCE_DIR "/platforms/early-delay-start.toml";

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened fails the
// test without ending it, and the caller goes on with an empty string.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// socsim run in the folder, with the image the emulated engine is to load; the error stream is
// collected even where the arguments send the standard output elsewhere.
CommandResult Socsim(const ScratchDir& dir, const std::string& args,
                     const std::string& image = SOCSIM_IMAGE_FILE) {
    // The exec comes first, so the error stream is already joined to the collected output when a
    // redirection in args, such as >/dev/full, moves the standard output alone. args goes in
    // unquoted on purpose: the shell splits it and honours its quotes, which is how a case passes
    // '' as an empty name. The cd precedes the program, so relative names in args and image are
    // looked up in the scratch folder.
    return testsupport::RunCommand("exec 2>&1 </dev/null; cd '" + dir.path() +
                                   "' && SOCSIM_IMAGE='" + image + "' " + SOCSIM_PATH + " " + args);
}

// A folder with the platform file and the things an output could be pointed at by mistake.
struct Workbench : ScratchDir {
    // Initialised after the ScratchDir base and before the constructor's body, which writes it out
    // as p.toml; tests compare the file with it afterwards.
    std::string platformText = FileBytes(kPlatform);
    Workbench() {
        Write("p.toml", platformText);
        Write("image.efi", FileBytes(SOCSIM_IMAGE_FILE));
        Write("readonly.svg", "kept");
        chmod((*this / "readonly.svg").c_str(), 0444);
        // The target is relative, so it resolves from the link's own folder.
        std::filesystem::create_symlink("p.toml", *this / "link.toml");
        // A hard link is a second name for the same file, with no link to follow: comparing
        // resolved paths would miss it, only the file's identity gives it away.
        std::filesystem::create_hard_link(*this / "p.toml", *this / "hard.toml");
        // Its target is not created, so a check that follows links would report that nothing is
        // there, although the name is taken.
        std::filesystem::create_symlink("elsewhere.svg", *this / "dangling.svg");
        std::filesystem::create_directory(*this / "adir");
    }
};

TEST(SocsimCommand, OutputsThatWouldHurtAnInputOrBeLostAreRefusedBeforeTheBoot) {
    const Workbench dir;
    // Taken once the folder is complete; each refused command must leave exactly these names.
    const std::vector<std::string> before = dir.Names();
    struct Case {
        std::string args, message, image = "image.efi";
    } cases[] = {
        {"--svg p.toml p.toml", "--svg p.toml: the same file as the platform file p.toml"},
        {"--timeline ./p.toml p.toml", "the same file as the platform file p.toml"},
        {"--svg link.toml p.toml", "--svg link.toml: a link to the platform file p.toml"},
        {"--timeline hard.toml p.toml", "the same file as the platform file p.toml"},
        {"--svg p.toml link.toml", "the same file as the platform file link.toml"},
        {"--engine emulated --svg image.efi p.toml", "the same file as the image image.efi"},
        {"--svg '' p.toml", "--svg: expected a file name, not an empty one"},
        {"--timeline '' p.toml", "--timeline: expected a file name"},
        {"--svg a.svg --timeline ./a.svg p.toml",
         "--timeline ./a.svg: the same file as --svg a.svg: one would be lost"},
        {"--svg adir/../a.svg --timeline a.svg p.toml", "the same file as --svg adir/../a.svg"},
        {"--svg a.svg --svg b.svg p.toml", "--svg: At Most 1"},
        {"--svg nodir/a.svg p.toml",
         "cannot write nodir/a.svg: the directory nodir does not exist"},
        {"--timeline /proc/a.json p.toml", "the directory /proc is not writable"},
        {"--svg adir p.toml", "not replacing adir: it is a directory"},
        {"--svg dangling.svg p.toml", "not replacing dangling.svg: it is a symbolic link"},
        {"--svg readonly.svg p.toml", "not replacing readonly.svg: it is read-only"},
        {"--svg adir/ p.toml", "expected a file name"},
        // The image is an input too: checked before the boot, like the platform file.
        {"--engine emulated p.toml", "cannot open missing.efi", "missing.efi"},
        {"--engine emulated p.toml", "the emulated engine", "p.toml"},
        {"diff --engine-b emulated p.toml p.toml", "cannot open missing.efi", "missing.efi"},
    };
    for (const Case& c : cases) {
        const CommandResult run = Socsim(dir, c.args, c.image);
        EXPECT_EQ(run.status, 2) << c.args << "\n" << run.output;
        // The status alone would not tell one refusal from another; the message shows that the
        // intended check caught the case.
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.args << "\n" << run.output;
        EXPECT_EQ(run.output.find("Boot report"), std::string::npos) << c.args;
        EXPECT_EQ(dir.Names(), before) << c.args << ": a file was made or removed";
    }
    // The list of names cannot reveal a file overwritten in place, so the contents are compared
    // too. This also covers writes through link.toml and hard.toml, which reach the same bytes.
    EXPECT_EQ(FileBytes(dir / "p.toml"), dir.platformText);
    EXPECT_EQ(FileBytes(dir / "readonly.svg"), "kept");
}

TEST(SocsimCommand, ExitStatusesOfBootsThatRan) {
    const Workbench dir;
    // Taken before out.svg is written, so both outputs are added to it below, and it is sorted
    // again to match the order of Names().
    std::vector<std::string> expected = dir.Names();
    // Written whole and renamed into place: the old picture is replaced, no temporary is left.
    dir.Write("out.svg", "old");
    const CommandResult ok = Socsim(dir, "--svg out.svg --timeline out.json p.toml");
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_NE(ok.output.find("memory map and boot timeline written to out.svg"), std::string::npos);
    EXPECT_NE(FileBytes(dir / "out.svg").find("<svg"), std::string::npos);
    // Malformed JSON throws, which fails the test; a missing key yields null, which is not an
    // array.
    EXPECT_TRUE(json::parse(FileBytes(dir / "out.json"))["traceEvents"].is_array());
    expected.insert(expected.end(), {"out.json", "out.svg"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.Names(), expected);

    struct Case {
        std::string args, message, image = SOCSIM_IMAGE_FILE;
        // Follows image, so each case has to spell out its image. Writes to /dev/full fail as on a
        // full disk: a lost report gives 1 from a run but 2 from diff.
        int status;
    } cases[] = {
        // An image that writes into its own flash: the run is stopped; its report and its
        // picture say where.
        {"--engine emulated --svg stopped.svg p.toml",
         "Verdict: the boot was stopped in the pre-memory run", WRITABLE_IMAGE_FILE, 1},
        {"--json p.toml >/dev/full", "cannot write the report to the standard output",
         SOCSIM_IMAGE_FILE, 1},
        {"diff p.toml p.toml >/dev/full", "cannot write the report to the standard output",
         SOCSIM_IMAGE_FILE, 2},
    };
    for (const Case& c : cases) {
        const CommandResult run = Socsim(dir, c.args, c.image);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.args << "\n" << run.output;
    }
    // The picture is written even though that run ended with status 1.
    const std::string stopped = FileBytes(dir / "stopped.svg");
    EXPECT_NE(stopped.find("the boot was stopped in the pre-memory run"), std::string::npos);
    EXPECT_NE(stopped.find("write into the read-only image"), std::string::npos);
    expected.push_back("stopped.svg");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.Names(), expected);
}

TEST(SocsimCommand, AFileNameThatIsNotUtf8IsWrittenWithTheBadByteReplaced) {
    const ScratchDir dir;
    // The byte 0xFF cannot occur in UTF-8, yet a Linux file name may hold it. The dot after it
    // ends the hex escape, since it is no hex digit.
    const std::string name = "board\xFF.toml";
    dir.Write(name, FileBytes(kPlatform));
    const std::string replaced = "board\xEF\xBF\xBD.toml"; // U+FFFD
    const CommandResult run = Socsim(dir, "--json --svg s.svg --timeline t.json '" + name + "'");
    // Fatal, because the checks below read files that only a successful run leaves.
    ASSERT_EQ(run.status, 0) << run.output;
    // The output also holds the error stream, and the parser rejects text after the report. The
    // cut keeps everything up to the last closing brace that ends a line, plus 2 for the brace and
    // its newline.
    const std::string report = run.output.substr(0, run.output.rfind("}\n") + 2);
    EXPECT_EQ(json::parse(report)["platform"], replaced);
    EXPECT_NE(FileBytes(dir / "t.json").find(replaced), std::string::npos);
    const std::string svg = FileBytes(dir / "s.svg");
    // Without a recovery option the parser returns null for malformed input, a raw 0xFF byte
    // included.
    xmlDocPtr doc = xmlReadMemory(svg.data(), int(svg.size()), "s.svg", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(doc, nullptr) << "the picture is not well-formed XML";
    // Accepts null, so the non-fatal check above may fail and the test still goes on.
    xmlFreeDoc(doc);
    // The picture shows a plain question mark where the JSON outputs carry U+FFFD.
    EXPECT_NE(svg.find("board?.toml"), std::string::npos);

    const CommandResult diff = Socsim(dir, "diff --json '" + name + "' '" + name + "'");
    ASSERT_EQ(diff.status, 0) << diff.output;
    // Parsed without a cut: diff must print nothing beside its JSON, on the error stream either.
    EXPECT_EQ(json::parse(diff.output)["a"], replaced + " (host engine)");
}

} // namespace
