// Module code (module/, chipset/, mtrr/ and the PI types in pi/ they share, and the target's
// compiler support) includes no standard-library header beyond the freestanding ones and no
// simulator, tool or test header: it must build for the 32-bit image, and the simulator's record
// tables can only be an independent check of the module if the module never sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::set<std::string> FreestandingHeaders = {
    "stddef.h", "stdint.h",    "stdbool.h", "stdarg.h",         "limits.h", "float.h",
    "cstddef",  "cstdint",     "climits",   "cfloat",           "cstdarg",  "limits",
    "version",  "type_traits", "bit",       "initializer_list", "compare",  "concepts",
};
const char* const ModuleFolders[] = {"module", "chipset", "mtrr", "pi", "target"};

// What is wrong with one line of a module file; "" when it is fine.
std::string IncludeFault(const std::string& line) {
    static const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::smatch m;
    if (!std::regex_search(line, m, include)) {
        return "";
    }
    const std::string name = m[2];
    if (m[1] == "<") {
        return FreestandingHeaders.count(name) ? "" : "<" + name + "> is not freestanding";
    }
    if (name == "BuildSettings.h") { // generated from chipset/BuildSettings.h.in
        return "";
    }
    for (const char* folder : ModuleFolders) {
        if (name.rfind(std::string(folder) + "/", 0) == 0) {
            return fs::exists(fs::path(SOURCE_DIR) / name) ? "" : "\"" + name + "\" does not exist";
        }
    }
    return "\"" + name + "\" is not a module header";
}

TEST(ModuleIncludesTest, TheCheckCatchesWhatItMust) {
    const std::pair<const char*, bool> cases[] = {
        {"#include <stdint.h>", true},
        {"#include \"chipset/RegisterAccess.h\"", true},
        {"#include \"BuildSettings.h\"", true},
        {"  #  include <cstddef>", true},
        {"int x; // #include <vector> in a comment is no include", true},
        {"#include <vector>", false},
        {"#include <cstring>", false},
        {"#include \"sim/Records.h\"", false},
        {"#include \"tests/support/TestBoard.h\"", false},
        {"#include \"module/NoSuchHeader.h\"", false},
        {"#include <nlohmann/json.hpp>", false},
    };
    for (auto& [line, fine] : cases) {
        EXPECT_EQ(IncludeFault(line).empty(), fine) << line;
    }
}

TEST(ModuleIncludesTest, ModuleCodeIncludesOnlyFreestandingAndModuleHeaders) {
    std::vector<std::string> faults;
    size_t files = 0;
    for (const char* folder : ModuleFolders) {
        for (auto& e : fs::recursive_directory_iterator(fs::path(SOURCE_DIR) / folder)) {
            const std::string ext = e.path().extension().string();
            if (ext != ".h" && ext != ".cpp" && ext != ".in") {
                continue;
            }
            ++files;
            std::ifstream in(e.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                if (std::string fault = IncludeFault(line); !fault.empty()) {
                    faults.push_back(e.path().string() + ":" + std::to_string(n) + ": " + fault);
                }
            }
        }
    }
    EXPECT_GT(files, 20u);
    for (auto& f : faults) {
        ADD_FAILURE() << f;
    }
}

} // namespace
