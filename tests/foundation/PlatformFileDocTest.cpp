// docs/platform-file.md lists exactly the keys that the parser looks up: every platform file
// in platforms/ (scenarios included) and every example on the page is built, and the keys
// the models asked for are compared with the keys of the page's tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/Boot.h"
#include "sim/ConfigFile.h"

namespace {

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Page {
    std::set<std::string> keys;
    std::vector<std::pair<int, std::string>> examples; // line, text of a ```toml block
};

// "a.b.c" and the tables it lies in, "a" and "a.b".
void AddWithPrefixes(std::set<std::string>& keys, const std::string& key) {
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
        keys.insert(key.substr(0, dot));
    }
    if (!key.empty()) {
        keys.insert(key);
    }
}

// A section starts at a heading "## `[name]`" or "## `[[name]]`" ("## Top level" for keys
// outside every table); each table row whose first cell is a `key` names one key of it (a
// dotted `sub.key` one of a table inside it). Any other "## " heading ends the section.
Page ReadPage(const std::string& text) {
    Page page;
    std::istringstream in(text);
    std::string line, section, example;
    bool inExample = false;
    int lineNo = 0, exampleLine = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (inExample) {
            if (line.rfind("```", 0) == 0) {
                page.examples.push_back({exampleLine, example});
                inExample = false;
            } else {
                example += line + "\n";
            }
            continue;
        }
        if (line.rfind("```toml", 0) == 0) {
            inExample = true;
            example.clear();
            exampleLine = lineNo;
        } else if (line.rfind("## ", 0) == 0) {
            const size_t open = line.find("`[");
            if (open == std::string::npos) {
                section = line == "## Top level" ? std::string() : std::string("?");
                continue;
            }
            const size_t start = line.find_first_not_of('[', open + 1);
            section = line.substr(start, line.find(']', start) - start);
            AddWithPrefixes(page.keys, section);
        } else if (line.rfind("| `", 0) == 0 && section != "?") {
            const std::string key = line.substr(3, line.find('`', 3) - 3);
            AddWithPrefixes(page.keys, section.empty() ? key : section + "." + key);
        }
    }
    return page;
}

std::set<std::string> KeysOf(const std::string& text, const std::string& name, std::string& error) {
    try {
        auto doc = sim::ConfigDocument::Parse(text, name);
        sim::BuildBoard(*doc, name);
        return doc->keysLookedUp();
    } catch (const sim::ConfigError& e) {
        error = e.what();
    }
    return {};
}

TEST(PlatformFileDocTest, PageListsEveryKeyTheParserReads) {
    const Page page =
        ReadPage(ReadFile(std::filesystem::path(SOURCE_DIR) / "docs/platform-file.md"));
    ASSERT_FALSE(page.keys.empty());
    std::set<std::string> read;
    std::string error;
    read.merge(KeysOf(sim::DefaultPlatformText(), "default", error));
    for (auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(SOURCE_DIR) /
                                                                 "platforms")) {
        if (e.is_regular_file() && e.path().extension() == ".toml") {
            error.clear();
            read.merge(KeysOf(ReadFile(e.path()), e.path().string(), error));
            EXPECT_EQ(error, "") << e.path();
        }
    }
    for (auto& [line, text] : page.examples) {
        error.clear();
        read.merge(
            KeysOf(text, "docs/platform-file.md example at line " + std::to_string(line), error));
        EXPECT_EQ(error, "") << "the example at line " << line << " is not a valid platform file";
    }
    for (auto& k : read) {
        EXPECT_TRUE(page.keys.count(k)) << "the parser reads '" << k << "', the page omits it";
    }
    for (auto& k : page.keys) {
        EXPECT_TRUE(read.count(k)) << "the page lists '" << k
                                   << "', which no platform file or example makes the parser read";
    }
}

} // namespace
