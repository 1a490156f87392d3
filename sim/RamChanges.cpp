// RAM that changes under the module: another agent (a module of the firmware, a device that
// masters memory) rewrites a word of RAM at a moment of the boot.
//
//   [[ram_change]]
//   hob = "DebugUnitHob"        # the first GUID HOB of that name, found when the change is made
//   field = "Window0Base"       # a field of it (its width), or offset = 0x20 with width
//   value = 0x7A000000
//   between_runs = true         # when: between_runs, at_ns = N or after_accesses = N
//
// In place of hob: policy_block = "DebugUnitConfig" (the block in its producer's table) or
// address = 0xFEF20100 with width (1, 2, 4 or 8 bytes, the word wholly in RAM). A change is made
// once, between two accesses of the module (after the access at which its time or count is
// reached), or after the pre-memory run once the other modules have written their HOB
// fields; a marker in the trace says what changed, or why nothing could.
#include "sim/Devices.h"
#include "sim/Guids.h"
#include "sim/Records.h"

namespace sim {

namespace {
struct NamedRecord {
    const char* name;
    const RecordLayout* layout;
    const EFI_GUID* guid;
    const EFI_GUID* ppi; // for a policy block: the PPI whose table holds it
};

const NamedRecord Hobs[] = {
    {"DebugUnitHob", &records::DebugUnitHob, &guids::DebugUnitHob, nullptr},
    {"DebugUnitMemoryHob", &records::DebugUnitMemoryHob, &guids::DebugUnitMemoryHob, nullptr},
};
const NamedRecord PolicyBlocks[] = {
    {"DebugUnitConfig", &records::DebugUnitConfig, &guids::DebugUnitConfig,
     &guids::SiliconPolicyPpi},
    {"GraphicsConfig", &records::GraphicsConfig, &guids::GraphicsConfig, &guids::SiliconPolicyPpi},
    {"RootPortResetConfig", &records::RootPortResetConfig, &guids::RootPortResetConfig,
     &guids::RootPortPolicyPpi},
};

template <size_t N>
const NamedRecord& Choose(const ConfigSection& s, const char* key, const NamedRecord (&list)[N]) {
    std::vector<std::string> names;
    for (auto& r : list) {
        names.push_back(r.name);
    }
    const std::string name = s.Choice(key, names.front(), names);
    for (auto& r : list) {
        if (name == r.name) {
            return r;
        }
    }
    return list[0];
}

// The physical address of a host pointer into the platform's RAM; 0 when it is not there.
uint32_t RamAddressOf(Platform& p, const uint8_t* pointer) {
    for (auto& r : p.ramRegions()) {
        if (pointer >= r->bytes.data() && pointer < r->bytes.data() + r->bytes.size()) {
            return r->base + uint32_t(pointer - r->bytes.data());
        }
    }
    return 0;
}
} // namespace

void AddRamChanges(Board& board, const ConfigSection& root) {
    Platform& p = *board.platform;
    std::vector<size_t> betweenRuns;
    for (auto& s : root.Sections("ram_change")) {
        RamChange c;
        const int targets = int(s.Has("address")) + int(s.Has("hob")) + int(s.Has("policy_block"));
        if (targets != 1) {
            s.Fail("address",
                   "exactly one of address, hob or policy_block (where the change lands)");
        }
        const int whens =
            int(s.Has("at_ns")) + int(s.Has("after_accesses")) + int(s.Has("between_runs"));
        if (whens != 1) {
            s.Fail("at_ns", "exactly one of at_ns, after_accesses or between_runs (when it lands)");
        }
        if (s.Has("address")) {
            c.width = unsigned(s.Uint("width", 4, 8));
            if (c.width != 1 && c.width != 2 && c.width != 4 && c.width != 8) {
                s.Fail("width", "1, 2, 4 or 8 (bytes)");
            }
            const uint32_t address = uint32_t(s.Uint("address", 0, 0xFFFFFFFF));
            if (p.FindRam(address, c.width) == nullptr) {
                s.Fail("address", "a word that lies wholly in RAM (cache-as-RAM at 0xFEF00000 to "
                                  "0xFEF3FFFF, or permanent memory)");
            }
            c.what = Hex(address, 8);
            c.address = [address](std::string&) { return address; };
        } else {
            const bool hob = s.Has("hob");
            const NamedRecord& rec =
                hob ? Choose(s, "hob", Hobs) : Choose(s, "policy_block", PolicyBlocks);
            uint32_t offset = 0;
            if (s.Has("field") == s.Has("offset")) {
                s.Fail("field", "exactly one of field (a field of " + std::string(rec.name) +
                                    ") or offset with width");
            }
            if (s.Has("field")) {
                std::vector<std::string> names;
                for (auto& f : rec.layout->fields) {
                    if (f.width <= 8 && f.count == 1) {
                        names.push_back(f.name);
                    }
                }
                const RecordField& f = rec.layout->Field(s.Choice("field", names.front(), names));
                offset = f.offset;
                c.width = f.width;
                c.what = std::string(rec.name) + "." + f.name;
            } else {
                c.width = unsigned(s.Uint("width", 4, 8));
                if (c.width != 1 && c.width != 2 && c.width != 4 && c.width != 8) {
                    s.Fail("width", "1, 2, 4 or 8 (bytes)");
                }
                offset = uint32_t(s.Uint("offset", 0, 0xFFFF));
                c.what = std::string(rec.name) + " + " + Hex(offset);
            }
            const uint32_t end = offset + c.width;
            // The board is moved once built; the platform and the core stay where they are.
            Platform* platform = &p;
            PeiCore* core = board.core.get();
            if (hob) {
                const EFI_GUID guid = *rec.guid;
                const std::string name = rec.name;
                c.address = [platform, core, guid, offset, end,
                             name](std::string& missing) -> uint32_t {
                    const uint32_t at = FindGuidHob(*platform, core->hobListBase(), guid,
                                                    uint16_t(std::min(end, 0xFFFFu)));
                    if (at == 0) {
                        missing = "no " + name + " that long in the HOB list";
                        return 0;
                    }
                    return at + offset;
                };
            } else {
                const EFI_GUID ppi = *rec.ppi, guid = *rec.guid;
                const std::string name = rec.name;
                c.address = [platform, core, ppi, guid, offset, end,
                             name](std::string& missing) -> uint32_t {
                    const uint8_t* block = FindPolicyBlock(*platform, *core, ppi, guid, end);
                    const uint32_t at = block == nullptr ? 0 : RamAddressOf(*platform, block);
                    if (at == 0) {
                        missing = "no " + name + " that long in RAM";
                        return 0;
                    }
                    return at + offset;
                };
            }
        }
        const uint64_t max = c.width >= 8 ? UINT64_MAX : (1ull << (8 * c.width)) - 1;
        if (!s.Has("value")) {
            s.Fail("value", "the value the word takes");
        }
        c.value = s.Uint("value", 0, max);
        if (s.Has("between_runs")) {
            if (!s.Bool("between_runs", true)) {
                s.Fail("between_runs", "true (leave it out for at_ns or after_accesses)");
            }
            betweenRuns.push_back(p.ramChanges.size());
        } else if (s.Has("at_ns")) {
            c.atNs = s.Uint("at_ns", 0);
        } else {
            c.afterAccesses = s.Uint("after_accesses", 0);
            if (*c.afterAccesses == 0) {
                s.Fail("after_accesses", "at least 1 (the access after which the word changes)");
            }
        }
        p.ramChanges.push_back(std::move(c));
    }
    if (!betweenRuns.empty()) {
        board.beforeMemoryInstalled.push_back([betweenRuns](Board& b) {
            for (size_t i : betweenRuns) {
                b.platform->ApplyRamChange(b.platform->ramChanges[i]);
            }
        });
    }
}

} // namespace sim
