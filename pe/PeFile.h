// A reader of 32-bit PE images: headers, sections, data directories and base relocations.
// Used by the image checks, by the volume tool and by the emulated engine, which loads and
// rebases the image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pe {

class FormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The file could not be read at all (missing, not a regular file, too large): not a fault of
// an image.
class InputError : public FormatError {
  public:
    using FormatError::FormatError;
};

// Nothing the loader lays out may be larger: the image runs in a 32-bit firmware's flash or
// memory, and the bound is checked before anything of that size is allocated.
constexpr uint32_t MaxImageSize = 256u << 20;

constexpr uint16_t FileRelocationsStripped = 0x0001;

constexpr uint32_t SectionCode = 0x00000020;
constexpr uint32_t SectionInitializedData = 0x00000040;
constexpr uint32_t SectionUninitializedData = 0x00000080;
constexpr uint32_t SectionDiscardable = 0x02000000;
constexpr uint32_t SectionExecute = 0x20000000;
constexpr uint32_t SectionRead = 0x40000000;
constexpr uint32_t SectionWrite = 0x80000000;

enum Directory : unsigned {
    ExportDirectory = 0,
    ImportDirectory = 1,
    BaseRelocationDirectory = 5,
    TlsDirectory = 9,
    ImportAddressTableDirectory = 12,
    DelayImportDirectory = 13,
};

struct Section {
    std::string name;
    uint32_t virtualAddress = 0; // RVA
    uint32_t virtualSize = 0;
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
    uint32_t characteristics = 0;
};

struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

// One base relocation: the RVA of the field and its type (3 = 32-bit address).
struct Relocation {
    uint32_t rva;
    uint8_t type;
};

constexpr uint8_t RelocationAbsolute = 0; // padding
constexpr uint8_t RelocationHighLow = 3;

struct Image {
    std::vector<uint8_t> file;
    uint16_t machine = 0;
    uint16_t characteristics = 0; // of the file header
    uint16_t subsystem = 0;
    uint32_t imageBase = 0;
    uint32_t sizeOfImage = 0;
    uint32_t sizeOfHeaders = 0;
    uint32_t entryPointRva = 0;
    uint32_t sectionAlignment = 0;
    uint32_t optionalHeaderOffset = 0; // in the file
    std::vector<Section> sections;
    std::vector<DataDirectory> directories;
    std::vector<Relocation> relocations;

    DataDirectory directory(unsigned index) const {
        return index < directories.size() ? directories[index] : DataDirectory{};
    }
    const Section* SectionAt(uint32_t rva) const;
    // Where the Length bytes at an RVA lie in the file: within the headers or within the
    // file data of one section; nothing when they lie (partly) in zero fill or outside.
    std::optional<size_t> FileOffsetOf(uint32_t rva, uint32_t length) const;
    // The image as the loader lays it out in memory at its own base: headers and sections
    // at their RVAs, the rest zero.
    std::vector<uint8_t> Layout() const;
};

// Throws FormatError naming what is wrong. Nothing is allocated by what the headers claim:
// the relocations are read from the file, and SizeOfImage is bounded by MaxImageSize.
Image Parse(std::vector<uint8_t> file);
Image Parse(std::span<const uint8_t> file);
// Reads a regular file of at most MaxImageSize bytes (InputError otherwise) and parses it.
Image Load(const std::string& path);

// Sections that hold code: the processor executes what is flagged EXECUTE, and a section
// flagged CODE alone is code all the same.
inline bool IsCodeSection(const Section& s) {
    return (s.characteristics & (SectionCode | SectionExecute)) != 0;
}

// A number as the messages about images write it: 0x and upper-case hexadecimal digits.
std::string Hex(uint64_t v);

// Adds (newBase - imageBase) to every 32-bit field that the relocations name, in a buffer
// laid out by Image::Layout(). Throws FormatError for a type it does not know.
void Rebase(const Image& image, std::vector<uint8_t>& laidOut, uint32_t newBase);

} // namespace pe
