/*
 * Converts GUIDs between their 36-character text form and EFI_GUID, and gives the known ones
 * readable names. The constants are built by ParseGuid during static initialization, so another
 * file's static initializers must not count on them being filled yet. GuidName compares against
 * them and falls back on FormatGuid.
 */
#include "sim/Guids.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

EFI_GUID ParseGuid(std::string_view text) {
    unsigned d1, d2, d3, b[8];
    std::string s(text);
    // sscanf would ignore text after the last field, so the length is checked too. All 11 fields
    // must convert: three numbers and eight single bytes.
    if (s.size() != 36 ||
        std::sscanf(s.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1],
                    &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
        throw std::invalid_argument("not a GUID: " + s);
    }
    // The first three fields are stored as numbers, while Data4 keeps the order of the text:
    // "be7d" becomes 0xbe, 0x7d.
    EFI_GUID g{d1, uint16_t(d2), uint16_t(d3), {}};
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = uint8_t(b[i]);
    }
    return g;
}

std::string FormatGuid(const EFI_GUID& g) {
    // The text takes 36 characters and a terminator, which fits in 40.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
    // A bytewise compare works because the 4+2+2+8 byte layout has no padding.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

namespace guids {
const EFI_GUID SiliconPolicyPpi = ParseGuid("cfe5ec91-31ed-47e9-be7d-9ccb59134b71");
const EFI_GUID RootPortPolicyPpi = ParseGuid("820695b0-c2f2-4ec7-a252-db0dbee838a3");
const EFI_GUID RootPortResetConfig = ParseGuid("d5403298-1bca-46bc-976c-875c2605062c");
const EFI_GUID DebugUnitConfig = ParseGuid("4f822ab6-efb7-4c0b-ba75-5298ce28ad99");
const EFI_GUID GraphicsConfig = ParseGuid("7200eef0-be7f-4061-93e3-3cd0367ce151");
const EFI_GUID PermanentMemoryInstalledPpi = ParseGuid("f894643d-c449-42d1-8ea8-85bdd8c65bde");
const EFI_GUID DebugUnitHob = ParseGuid("794b23cb-ecce-497f-a14d-96e1afcb00e3");
const EFI_GUID DebugUnitMemoryHob = ParseGuid("1e2acc41-e26a-483d-afc7-a056c34e087c");
} // namespace guids

std::string GuidName(const EFI_GUID& g) {
    struct Known {
        const EFI_GUID* guid;
        const char* name;
    };
    static const Known known[] = {
        {&guids::SiliconPolicyPpi, "SiliconPolicyPpi"},
        {&guids::RootPortPolicyPpi, "RootPortPolicyPpi"},
        {&guids::RootPortResetConfig, "RootPortResetConfig"},
        {&guids::DebugUnitConfig, "DebugUnitConfig"},
        {&guids::GraphicsConfig, "GraphicsConfig"},
        {&guids::PermanentMemoryInstalledPpi, "PermanentMemoryInstalledPpi"},
        {&guids::DebugUnitHob, "DebugUnitHob"},
        {&guids::DebugUnitMemoryHob, "DebugUnitMemoryHob"},
    };
    for (auto& k : known) {
        if (*k.guid == g) {
            return k.name;
        }
    }
    return FormatGuid(g);
}

} // namespace sim
