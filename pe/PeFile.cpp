/*
 * Turns the bytes of a PE32 file into an Image and tells where its RVAs lie in the file. Parse
 * first checks the headers and each section against the file size and SizeOfImage, and the later
 * steps lean on those checks: RegionOf and Layout form pointers into the file with no bounds test
 * of their own. Relocations are decoded last, through RegionOf, because they need the finished
 * section list. To move an image, a caller passes the buffer from Layout to Rebase together with
 * the same Image.
 */
#include "pe/PeFile.h"

#include "hostio/ReadRegularFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pe {

namespace {
// Reads a little-endian value byte by byte, so neither alignment nor the host's byte order
// matters. U32 is built on it and inherits its bounds check.
uint16_t U16(const std::vector<uint8_t>& f, size_t at) {
    if (at + 2 > f.size()) {
        throw FormatError("the file ends inside its headers");
    }
    return uint16_t(f[at] | (f[at + 1] << 8));
}
uint32_t U32(const std::vector<uint8_t>& f, size_t at) {
    return uint32_t(U16(f, at)) | (uint32_t(U16(f, at + 2)) << 16);
}

// Bytes of a section's file data that the loader copies (the rest of it is zero fill).
uint32_t LoadedRawSize(const Section& s) {
    // The file data is often padded past the virtual size: with rawSize 0x200 and virtualSize
    // 0x123 only 0x123 bytes are copied. A virtualSize of 0 counts as unset, and all of rawSize is
    // used.
    return std::min(s.rawSize, s.virtualSize == 0 ? s.rawSize : s.virtualSize);
}

// A stretch of the laid-out image at an RVA: file bytes, then zero fill up to its end.
struct Region {
    const uint8_t* data = nullptr;
    uint64_t start = 0; // RVA
    uint64_t fileBytes = 0;
    uint64_t end = 0; // RVA past the region
    // Each byte is tested on its own, so a value may straddle the end of the file data. With start
    // 0x1000 and fileBytes 0x123, a read at 0x1122 takes its low byte from the file and its high
    // byte as zero. The caller must keep rva at or above start, or the unsigned subtraction wraps.
    uint32_t Read16(uint64_t rva) const {
        uint32_t v = 0;
        for (uint64_t i = 0; i < 2; ++i) {
            const uint64_t at = rva + i - start;
            v |= uint32_t(at < fileBytes ? data[at] : 0) << (8 * i);
        }
        return v;
    }
    uint32_t Read32(uint64_t rva) const { return Read16(rva) | (Read16(rva + 2) << 16); }
};

// The headers or the section that holds the Length bytes at an RVA.
std::optional<Region> RegionOf(const Image& img, uint64_t rva, uint64_t length) {
    // The 64-bit sum cannot wrap for the 32-bit RVAs and lengths passed here. The headers are
    // tried first, then the sections in table order; a stretch that crosses from one into another
    // is in none of them.
    if (rva + length <= img.sizeOfHeaders) {
        return Region{img.file.data(), 0, img.sizeOfHeaders, img.sizeOfHeaders};
    }
    for (const Section& s : img.sections) {
        const uint64_t end = uint64_t(s.virtualAddress) + std::max(s.virtualSize, s.rawSize);
        if (rva >= s.virtualAddress && rva + length <= end) {
            return Region{img.file.data() + s.rawOffset, s.virtualAddress, LoadedRawSize(s), end};
        }
    }
    return std::nullopt;
}
} // namespace

std::string Hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
    return b;
}

const Section* Image::SectionAt(uint32_t rva) const {
    for (auto& s : sections) {
        // The extent is the larger of the two sizes, as in RegionOf and Parse, so an RVA in zero
        // fill still finds its section. A section with both sizes zero matches no RVA. The pointer
        // returned points into the sections vector and lasts only as long as that is left
        // unchanged.
        const uint64_t size = std::max(s.virtualSize, s.rawSize);
        if (rva >= s.virtualAddress && rva < s.virtualAddress + size) {
            return &s;
        }
    }
    return nullptr;
}

std::optional<size_t> Image::FileOffsetOf(uint32_t rva, uint32_t length) const {
    const std::optional<Region> r = RegionOf(*this, rva, length);
    // RegionOf accepts zero fill, which has no place in the file, so the end is tested again
    // against the file bytes. For a section at 0x1000 with raw offset 0x400 and 0x123 loaded
    // bytes, 4 bytes at 0x1010 give 0x410, while 4 bytes at 0x1120 end at 0x1124 and give nothing.
    if (!r || rva + uint64_t(length) > r->start + r->fileBytes) {
        return std::nullopt;
    }
    return size_t(r->data - file.data()) + (rva - r->start);
}

std::vector<uint8_t> Image::Layout() const {
    std::vector<uint8_t> m(sizeOfImage, 0);
    if (!m.empty()) {
        std::memcpy(m.data(), file.data(), std::min<size_t>(sizeOfHeaders, m.size()));
    }
    for (auto& s : sections) {
        const uint32_t n = LoadedRawSize(s);
        if (n != 0) {
            // Both ends of this copy stay in bounds only because Parse refused sections that leave
            // the file or SizeOfImage; an Image filled in by hand must keep the same rules. Where
            // sections overlap, the later one in the table wins.
            std::memcpy(m.data() + s.virtualAddress, file.data() + s.rawOffset, n);
        }
    }
    return m;
}

Image Parse(std::span<const uint8_t> file) {
    // The bytes are copied because the Image owns its file. The temporary vector selects the other
    // overload.
    return Parse(std::vector<uint8_t>(file.begin(), file.end()));
}

Image Parse(std::vector<uint8_t> file) {
    Image img;
    img.file = std::move(file);
    // From here on the bytes are read through img.file, since the parameter has been moved from.
    const auto& f = img.file;
    if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') {
        throw FormatError("no DOS header (MZ)");
    }
    const uint32_t pe = U32(f, 0x3C);
    if (U32(f, pe) != 0x00004550) {
        throw FormatError("no PE signature");
    }
    const size_t coff = size_t(pe) + 4;
    img.machine = U16(f, coff);
    const uint16_t sectionCount = U16(f, coff + 2);
    const uint16_t optionalSize = U16(f, coff + 16);
    img.characteristics = U16(f, coff + 18);
    const size_t opt = coff + 20;
    if (U16(f, opt) != 0x10B) {
        throw FormatError("not a PE32 image (optional-header magic is not 0x10B)");
    }
    // The fields read here run up to the directory count at offset 92.
    if (optionalSize < 96 || opt + optionalSize > f.size()) {
        throw FormatError("the optional header of " + Hex(optionalSize) + " bytes at " + Hex(opt) +
                          ": expected at least 0x60 bytes within the file of " + Hex(f.size()) +
                          " bytes");
    }
    img.optionalHeaderOffset = uint32_t(opt);
    img.entryPointRva = U32(f, opt + 16);
    img.imageBase = U32(f, opt + 28);
    img.sectionAlignment = U32(f, opt + 32);
    img.sizeOfImage = U32(f, opt + 56);
    img.sizeOfHeaders = U32(f, opt + 60);
    img.subsystem = U16(f, opt + 68);
    if (img.sizeOfImage > MaxImageSize) {
        throw FormatError("SizeOfImage is " + Hex(img.sizeOfImage) + ": expected at most " +
                          Hex(MaxImageSize));
    }
    const uint32_t directoryCount = U32(f, opt + 92);
    // The count in the header is not enough: an entry must also fit in the optional header. With
    // an optional header of 224 bytes, at most (224 - 96) / 8 = 16 entries are read, whatever the
    // count says.
    for (uint32_t i = 0; i < directoryCount && 96 + 8 * uint64_t(i) + 8 <= optionalSize; ++i) {
        img.directories.push_back({U32(f, opt + 96 + 8 * i), U32(f, opt + 100 + 8 * i)});
    }
    const size_t table = opt + optionalSize;
    if (table + 40 * size_t(sectionCount) > f.size()) {
        throw FormatError("the section table runs past the end of the file");
    }
    img.sections.reserve(sectionCount);
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const size_t at = table + 40 * size_t(i);
        Section s;
        // A name that fills all eight bytes has no terminator, hence the bounded length.
        s.name.assign(reinterpret_cast<const char*>(&f[at]),
                      strnlen(reinterpret_cast<const char*>(&f[at]), 8));
        s.virtualSize = U32(f, at + 8);
        s.virtualAddress = U32(f, at + 12);
        s.rawSize = U32(f, at + 16);
        s.rawOffset = U32(f, at + 20);
        s.characteristics = U32(f, at + 36);
        // Added in 64 bits: an offset of 0xFFFFFF00 and a size of 0x200 would wrap to 0x100 in 32
        // bits and pass.
        if (uint64_t(s.rawOffset) + s.rawSize > f.size()) {
            throw FormatError("section " + s.name + " runs past the end of the file");
        }
        if (uint64_t(s.virtualAddress) + std::max(s.virtualSize, s.rawSize) > img.sizeOfImage) {
            throw FormatError("section " + s.name + " lies outside SizeOfImage");
        }
        img.sections.push_back(s);
    }
    // This has to come before the relocations are read, since RegionOf treats all of SizeOfHeaders
    // as bytes present in the file.
    if (img.sizeOfHeaders > img.sizeOfImage || img.sizeOfHeaders > f.size()) {
        throw FormatError("SizeOfHeaders is larger than the image");
    }

    // Base relocations: blocks of (page RVA, block size, 16-bit entries), read where the
    // loader would find them, without laying the image out.
    const DataDirectory rel = img.directory(BaseRelocationDirectory);
    if (rel.size != 0) {
        if (uint64_t(rel.rva) + rel.size > img.sizeOfImage) {
            throw FormatError("the relocation directory lies outside the image");
        }
        uint64_t at = rel.rva;
        const uint64_t end = uint64_t(rel.rva) + rel.size;
        // Fewer than 8 bytes left over cannot hold a block header and are ignored. The minimum
        // block size of 8 enforced below also guarantees that the loop advances.
        while (at + 8 <= end) {
            const std::optional<Region> region = RegionOf(img, at, 8);
            if (!region) {
                throw FormatError("the relocation block at RVA " + Hex(at) + " lies in no section");
            }
            const uint32_t page = region->Read32(at);
            const uint32_t blockSize = region->Read32(at + 4);
            if (blockSize < 8 || blockSize > end - at) {
                char b[160];
                std::snprintf(b, sizeof b,
                              "the relocation block at RVA 0x%llX has the size 0x%X: expected at "
                              "least 8 and at most the 0x%llX bytes left in the directory",
                              (unsigned long long)at, blockSize, (unsigned long long)(end - at));
                throw FormatError(b);
            }
            // RegionOf vouched only for the 8 header bytes; the entries must lie in the same
            // region, as they are read through it.
            if (at + blockSize > region->end) {
                throw FormatError("the relocation block at RVA " + Hex(at) +
                                  " runs past the end of its section");
            }
            for (uint64_t e = at + 8; e + 2 <= at + blockSize; e += 2) {
                const uint16_t entry = uint16_t(region->Read16(e));
                // The top four bits are the type and the low twelve the offset in the page: entry
                // 0x3A10 in the block for page 0x2000 gives type 3 at RVA 0x2A10. Types and
                // targets are not judged here; Rebase does that.
                img.relocations.push_back({page + (entry & 0xFFF), uint8_t(entry >> 12)});
            }
            at += blockSize;
        }
    }
    return img;
}

Image Load(const std::string& path) {
    hostio::FileRead r = hostio::ReadRegularFile(path, MaxImageSize);
    switch (r.failure) {
    case hostio::ReadFailure::None:
        break;
    case hostio::ReadFailure::Open:
        throw InputError("cannot open " + path + ": " + std::strerror(r.error));
    case hostio::ReadFailure::Stat:
    case hostio::ReadFailure::NotRegular:
        throw InputError(path + ": not a regular file");
    case hostio::ReadFailure::TooLarge:
        throw InputError(path + ": a file of " + Hex(r.size) + " bytes: expected at most " +
                         Hex(MaxImageSize));
    case hostio::ReadFailure::Shrank:
        throw InputError(path + ": the file shrank while it was read");
    case hostio::ReadFailure::Read:
        throw InputError(path + ": " + std::strerror(r.error));
    }
    std::vector<uint8_t> bytes = std::move(r.bytes);
    // Only Parse is inside the try: the InputErrors above already name the path, and InputError
    // derives from FormatError, so they would otherwise be caught and prefixed again.
    try {
        return Parse(std::move(bytes));
    } catch (const FormatError& e) {
        throw FormatError(path + ": " + e.what());
    }
}

void Rebase(const Image& image, std::vector<uint8_t>& m, uint32_t newBase) {
    // Unsigned wrap-around makes a move downwards work too: from 0xFFF00000 to 0x7E000000 the
    // delta is 0x7E100000, and a field holding 0xFFF01234 becomes 0x7E001234.
    const uint32_t delta = newBase - image.imageBase;
    for (const Relocation& r : image.relocations) {
        // Padding entries name no field, so they are skipped before the type and bounds checks. A
        // throw further on leaves the fields already visited adjusted.
        if (r.type == RelocationAbsolute) {
            continue;
        }
        if (r.type != RelocationHighLow) {
            throw FormatError("relocation type " + std::to_string(r.type) + " is not supported");
        }
        if (uint64_t(r.rva) + 4 > m.size()) {
            throw FormatError("a relocation lies outside the image");
        }
        uint32_t v;
        std::memcpy(&v, &m[r.rva], 4);
        v += delta;
        std::memcpy(&m[r.rva], &v, 4);
    }
}

} // namespace pe
