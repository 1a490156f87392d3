// The LZMA "alone" format of compressed sections: a 13-byte header (properties byte,
// dictionary size, uncompressed size) followed by the raw LZMA stream.
#include "tools/fvtool/Firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <lzma.h>

namespace fvtool {
namespace {
constexpr size_t AloneHeaderSize = 13;

struct Stream {
    lzma_stream S = LZMA_STREAM_INIT;
    ~Stream() { lzma_end(&S); }
};

std::string Hex(uint64_t V) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(V));
    return buf;
}

// Runs the coder over In; the output grows as it is produced, and more than Max bytes is an
// error (it is never produced in full).
Bytes Run(Stream& St, ByteView In, size_t Reserve, uint64_t Max) {
    Bytes out(size_t(std::min<uint64_t>(std::max<size_t>(Reserve, 4096), Max + 1)));
    St.S.next_in = In.data();
    St.S.avail_in = In.size();
    size_t produced = 0;
    for (;;) {
        if (produced == out.size()) {
            if (produced > Max) {
                throw Error("LZMA data decodes to more than the " + Hex(Max) +
                            " bytes it may take");
            }
            out.resize(size_t(std::min<uint64_t>(uint64_t(out.size()) * 2, Max + 1)));
        }
        St.S.next_out = out.data() + produced;
        St.S.avail_out = out.size() - produced;
        const lzma_ret r = lzma_code(&St.S, LZMA_FINISH);
        produced = out.size() - St.S.avail_out;
        if (r == LZMA_STREAM_END) {
            break;
        }
        if (r != LZMA_OK) {
            throw Error("LZMA stream error " + std::to_string(int(r)));
        }
    }
    if (produced > Max) {
        throw Error("LZMA data decodes to more than the " + Hex(Max) + " bytes it may take");
    }
    out.resize(produced);
    return out;
}
} // namespace

uint64_t DecodeBound(size_t ImageSize) {
    return std::clamp<uint64_t>(uint64_t(ImageSize) * 64, DefaultDecodeLimit, MaxDecodeLimit);
}

Bytes LzmaDecompress(ByteView Data, uint64_t Limit) {
    if (Data.size() < AloneHeaderSize) {
        throw Error("LZMA data shorter than its header");
    }
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) {
        size = (size << 8) | Data[5 + size_t(i)];
    }
    const uint32_t dictionary =
        uint32_t(Data[1] | (Data[2] << 8) | (Data[3] << 16) | (uint32_t(Data[4]) << 24));
    const bool known = size != UINT64_MAX;
    if (known && size > Limit) {
        throw Error("LZMA header gives the size " + Hex(size) + ": more than the " + Hex(Limit) +
                    " bytes it may decode to");
    }
    // A back reference never reaches before the start of the output, so a dictionary larger
    // than the output is never used: the decoder gets one the size of the output. Without a
    // known size the header's dictionary is what the decoder allocates, within the limit.
    Bytes in(Data.begin(), Data.end());
    if (known && dictionary > size) {
        const uint32_t smaller = uint32_t(std::max<uint64_t>(size, LZMA_DICT_SIZE_MIN));
        for (int i = 0; i < 4; ++i) {
            in[1 + size_t(i)] = uint8_t(smaller >> (8 * i));
        }
    } else if (!known && dictionary > Limit) {
        throw Error("LZMA dictionary of " + Hex(dictionary) + " bytes: more than the " +
                    Hex(Limit) + " bytes the decoder may take");
    }
    Stream st;
    // The memory limit backs the checks above: the dictionary and the decoder's own state.
    if (lzma_alone_decoder(&st.S, Limit + (uint64_t(1) << 20)) != LZMA_OK) {
        throw Error("cannot start the LZMA decoder");
    }
    // The header's size is not trusted for the allocation: the output grows as it is decoded.
    const size_t reserve = size_t(std::min<uint64_t>(
        known ? size + 1 : Data.size() * 4, std::max<size_t>(Data.size() * 64, size_t(1) << 20)));
    Bytes out;
    try {
        out = Run(st, in, reserve, known ? size : Limit);
    } catch (const Error& e) {
        char buf[128];
        std::snprintf(buf, sizeof buf, " (in 0x%zx bytes of LZMA data, header size 0x%llx)",
                      Data.size(), static_cast<unsigned long long>(size));
        throw Error(e.what() + std::string(buf));
    }
    if (known && out.size() != size) {
        char buf[128];
        std::snprintf(buf, sizeof buf,
                      "LZMA data decodes to 0x%zx bytes, but its header gives the size 0x%llx",
                      out.size(), static_cast<unsigned long long>(size));
        throw Error(buf);
    }
    return out;
}

Bytes LzmaCompress(ByteView Data, ByteView Template) {
    if (Template.size() < AloneHeaderSize) {
        throw Error("LZMA template shorter than its header");
    }
    lzma_options_lzma options;
    std::memset(&options, 0, sizeof options);
    if (lzma_lzma_preset(&options, 6)) {
        throw Error("LZMA preset not supported");
    }
    const unsigned props = Template[0];
    options.lc = props % 9;
    options.lp = (props / 9) % 5;
    options.pb = props / 45;
    options.dict_size = uint32_t(Template[1] | (Template[2] << 8) | (Template[3] << 16) |
                                 (uint32_t(Template[4]) << 24));
    options.dict_size = std::max<uint32_t>(options.dict_size, LZMA_DICT_SIZE_MIN);
    // Without the end marker: the decoder of the firmware takes the size from the header.
    options.ext_flags = 0;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Stream st;
    if (lzma_raw_encoder(&st.S, filters) != LZMA_OK) {
        throw Error("cannot start the LZMA encoder");
    }
    const Bytes body = Run(st, Data, Data.size() / 2 + 65536, UINT64_MAX - 1);
    // The header and the body in one allocation of the final size.
    Bytes out(AloneHeaderSize + body.size());
    out[0] = uint8_t(props);
    std::memcpy(&out[1], &Template[1], 4);
    uint64_t size = Data.size();
    for (int i = 0; i < 8; ++i) {
        out[5 + size_t(i)] = uint8_t(size >> (8 * i));
    }
    std::copy(body.begin(), body.end(), out.begin() + AloneHeaderSize);
    return out;
}

} // namespace fvtool
