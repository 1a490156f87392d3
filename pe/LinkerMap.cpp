#include "pe/LinkerMap.h"

#include <cstdio>
#include <cstring>

#include "hostio/ReadRegularFile.h"

namespace pe {

// The contributions table of the linker's map ("Start Length Name Class", then one line per
// contribution: "0001:00002fb4 00000204H .rdata CODE"). Contributions named .rdata that lie in a
// code section are its data; they must form the end of the section, after all of its code, so
// that the disassembly, which starts at the section's start, reads every instruction in step.
// Throws InputError for a map that cannot be read, MapError for one that does not fit.
std::vector<DataRange> ReadMergedDataRanges(const std::string& path, const Image& image) {
    const hostio::FileRead r = hostio::ReadRegularFile(path, 16u << 20);
    if (r.failure == hostio::ReadFailure::Open) {
        throw InputError("cannot open the map " + path + ": " + std::strerror(r.error));
    }
    if (r.failure != hostio::ReadFailure::None) {
        throw InputError("the map " + path + " is not a regular file of at most 16 MiB");
    }
    const std::string text(r.bytes.begin(), r.bytes.end());
    struct Contribution {
        unsigned section = 0;
        uint32_t offset = 0;
        uint32_t length = 0;
        std::string name;
        size_t line = 0;
    };
    std::vector<Contribution> table;
    bool inTable = false;
    size_t lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        char startWord[16] = {}, lengthWord[16] = {}, nameWord[64] = {};
        if (!inTable) {
            inTable = std::sscanf(line.c_str(), " %15s %15s %63s", startWord, lengthWord,
                                  nameWord) == 3 &&
                      std::strcmp(startWord, "Start") == 0 &&
                      std::strcmp(lengthWord, "Length") == 0 && std::strcmp(nameWord, "Name") == 0;
            continue;
        }
        if (line.find_first_not_of(" \t") == std::string::npos) {
            break; // the table ends at its first blank line
        }
        Contribution c;
        c.line = lineNumber;
        unsigned long long section = 0, offset = 0, length = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), " %4llx:%8llx %8llxH %63s%n", &section, &offset, &length,
                        nameWord, &used) != 4 ||
            section == 0) {
            throw MapError("the map " + path + ", line " + std::to_string(lineNumber) +
                           ": expected a contribution \"SSSS:OOOOOOOO LLLLLLLLH name class\"");
        }
        c.section = unsigned(section);
        c.offset = uint32_t(offset);
        c.length = uint32_t(length);
        c.name = nameWord;
        table.push_back(c);
    }
    if (table.empty()) {
        throw MapError("the map " + path + " has no table of section contributions");
    }
    std::vector<DataRange> data;
    for (const Contribution& c : table) {
        const std::string where = "the map " + path + ", line " + std::to_string(c.line);
        if (c.section > image.sections.size()) {
            throw MapError(where + ": section " + std::to_string(c.section) + " of " +
                           std::to_string(image.sections.size()) + " in the image");
        }
        const Section& s = image.sections[c.section - 1];
        if (uint64_t(c.offset) + c.length > s.virtualSize) {
            throw MapError(where + ": " + c.name + " ends beyond section " + s.name + " (" +
                           Hex(s.virtualSize) + " bytes): the map is not the image's");
        }
        if (!IsCodeSection(s) || c.name.rfind(".rdata", 0) != 0) {
            continue;
        }
        for (const Contribution& other : table) {
            if (other.section == c.section && other.name.rfind(".rdata", 0) != 0 &&
                other.offset + other.length > c.offset) {
                throw MapError(where + ": data in section " + s.name + " before its code (" +
                               other.name + "): the code after it could not be read in step");
            }
        }
        const uint64_t start = uint64_t(image.imageBase) + s.virtualAddress + c.offset;
        data.push_back({start, start + c.length});
    }
    return data;
}

std::string MapBeside(const std::string& imagePath) {
    const size_t slash = imagePath.rfind('/');
    const size_t dot = imagePath.rfind('.');
    const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (extension ? imagePath.substr(0, dot) : imagePath) + ".map";
}

} // namespace pe
