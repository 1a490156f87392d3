/*
 * Keeps the MTRR registers as plain arrays and answers what memory type an address gets from them.
 * Read and Write look at presence, reserved bits and type codes first and append what they object
 * to to the faults list, while Poke stores straight into the same arrays. EffectiveType resolves
 * one address. MemoryMap calls it at the addresses where a range can begin or end, and
 * FormatMtrrState prints the result. ConfigureMtrrUnit fills a fresh unit through Poke and
 * replaces the caller's unit in its last statement.
 */
#include "sim/MtrrUnit.h"
#include "sim/Trace.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

#include "sim/ConfigFile.h"

namespace sim {

namespace {

constexpr uint32_t kCapabilityMsr = 0xFE;
constexpr uint32_t kDefaultTypeMsr = 0x2FF;
constexpr uint32_t kFirstVariableMsr = 0x200;
// Bit 11 in both cases, but of different registers: valid in a slot's mask MSR, enable in the
// default-type MSR.
constexpr uint64_t kValidBit = 0x800;
constexpr uint64_t kEnableBit = 0x800;
constexpr uint64_t kFixedEnableBit = 0x400;
constexpr uint64_t kOneMiB = 0x100000;

// One fixed-range MSR: each of its eight bytes is the type of one unit, so 0x250 with unit 0x10000
// covers 0x00000 to 0x7FFFF.
struct FixedMsr {
    uint32_t msr, base, unit;
};
// The position in this table is also the index into fixed_, so the two must keep the same length.
// The entries follow each other without a gap from 0 to 0xFFFFF.
constexpr FixedMsr kFixed[] = {
    {0x250, 0x00000, 0x10000}, {0x258, 0x80000, 0x4000}, {0x259, 0xA0000, 0x4000},
    {0x268, 0xC0000, 0x1000},  {0x269, 0xC8000, 0x1000}, {0x26A, 0xD0000, 0x1000},
    {0x26B, 0xD8000, 0x1000},  {0x26C, 0xE0000, 0x1000}, {0x26D, 0xE8000, 0x1000},
    {0x26E, 0xF0000, 0x1000},  {0x26F, 0xF8000, 0x1000},
};

// Parallel to kTypeCodes: the name at index 2, WT, has the code at index 2, which is 4.
const std::vector<std::string> kTypeNames = {"UC", "WC", "WT", "WP", "WB"};
constexpr int kTypeCodes[] = {0, 1, 4, 5, 6};

// Codes 2 and 3 are reserved, so a plain range test would not do.
bool IsMemoryType(uint64_t t) {
    return t == 0 || t == 1 || t == 4 || t == 5 || t == 6;
}

} // namespace

std::string MemoryTypeName(int type) {
    switch (type) {
    case 0:
        return "UC";
    case 1:
        return "WC";
    case 4:
        return "WT";
    case 5:
        return "WP";
    case 6:
        return "WB";
    case -1:
        return "undefined";
    default:
        return "type " + std::to_string(type);
    }
}

// The slot count has to fit the eight-bit field of the capability MSR. The width bounds keep the
// shift in AddressLimit defined and the 1 MiB of fixed ranges below the limit.
MtrrUnit::MtrrUnit(const MtrrUnitConfig& config) : config_(config) {
    config_.variableSlots = std::min<uint32_t>(config_.variableSlots, 0xFF);
    config_.physAddrWidth = std::clamp<uint32_t>(config_.physAddrWidth, 32, 52);
}

// The capability MSR may report more slots than have MSRs: with 50 configured it reads 50, but
// only slots 0 to 39 can be used.
uint32_t MtrrUnit::SlotCount() const {
    return std::min<uint32_t>(config_.variableSlots, kAddressableSlots);
}

bool MtrrUnit::IsFixed(uint32_t msr) {
    for (const FixedMsr& f : kFixed) {
        if (f.msr == msr) {
            return true;
        }
    }
    return false;
}

// Tests the number range only, not whether this processor has the slot; Read and CheckValue
// compare with SlotCount for that.
bool MtrrUnit::IsVariable(uint32_t msr) const {
    return msr >= kFirstVariableMsr && msr < kFirstVariableMsr + 2 * kAddressableSlots;
}

// Every MSR of the MTRR architecture is answered here, present on this processor or not, so
// that an access to one it lacks shows up as a fault.
bool MtrrUnit::Handles(uint32_t msr) const {
    return msr == kCapabilityMsr || msr == kDefaultTypeMsr || IsFixed(msr) || IsVariable(msr);
}

// Address bits that a base or mask can hold, in 4 KiB frames: a width of 39 gives 0x7FFFFFF000.
uint64_t MtrrUnit::FrameMask() const {
    return (AddressLimit() - 1) & ~uint64_t(0xFFF);
}

// Maps an MSR number to its storage. The capability MSR has none because Value composes it from
// the configuration, so callers must handle null.
const uint64_t* MtrrUnit::Slot(uint32_t msr) const {
    if (msr == kDefaultTypeMsr) {
        return &defaultType_;
    }
    if (IsVariable(msr)) {
        return &variable_[msr - kFirstVariableMsr];
    }
    for (size_t i = 0; i < std::size(kFixed); ++i) {
        if (kFixed[i].msr == msr) {
            return &fixed_[i];
        }
    }
    return nullptr;
}

// The unchecked read behind Read and the state functions, which leaves no fault. Ten slots with
// fixed ranges make the capability value 0x10A.
uint64_t MtrrUnit::Value(uint32_t msr) const {
    if (msr == kCapabilityMsr) {
        return (config_.variableSlots & 0xFF) | (config_.fixedRangesSupported ? 0x100 : 0);
    }
    const uint64_t* v = Slot(msr);
    return v == nullptr ? 0 : *v;
}

// Only the first reason found is recorded. With ten slots, MSR 0x214 is the base of slot 10 and
// therefore faults. The method is const, which is why faults is mutable.
uint64_t MtrrUnit::Read(uint32_t msr) const {
    std::string missing;
    if (!config_.mtrrSupported) {
        missing = "read of an MTRR MSR on a processor without MTRRs";
    } else if (IsFixed(msr) && !config_.fixedRangesSupported) {
        missing = "read of a fixed-range MSR the processor does not have";
    } else if (IsVariable(msr) && (msr - kFirstVariableMsr) / 2 >= SlotCount()) {
        missing = "read of a variable slot the processor does not have";
    }
    if (!missing.empty()) {
        faults.push_back({msr, 0, missing});
        return 0;
    }
    return Value(msr);
}

// The branches go from special to general: what is left at the end is taken for a variable slot. A
// number outside the slot MSRs gives a slot index of at least SlotCount, by wrapping around if it
// is below 0x200, and is refused as well. An empty result therefore means that Slot has storage
// for the MSR.
std::string MtrrUnit::CheckValue(uint32_t msr, uint64_t value) const {
    if (!config_.mtrrSupported) {
        return "write of an MTRR MSR on a processor without MTRRs";
    }
    if (msr == kCapabilityMsr) {
        return "write of the read-only capability MSR";
    }
    if (msr == kDefaultTypeMsr) {
        // 0xCFF leaves the type byte and the two enable bits, 10 and 11.
        if ((value & ~uint64_t(0xCFF)) != 0) {
            return "reserved bits set";
        }
        if (!IsMemoryType(value & 0xFF)) {
            return "default type " + std::to_string(value & 0xFF) + " is not a memory type";
        }
        return "";
    }
    if (IsFixed(msr)) {
        if (!config_.fixedRangesSupported) {
            return "write of a fixed-range MSR the processor does not have";
        }
        // One bad byte refuses the whole value, so no part of it is stored.
        for (int k = 0; k < 8; ++k) {
            uint64_t t = (value >> (8 * k)) & 0xFF;
            if (!IsMemoryType(t)) {
                return "byte " + std::to_string(k) + " holds " + std::to_string(t) +
                       ", not a memory type";
            }
        }
        return "";
    }
    uint32_t slot = (msr - kFirstVariableMsr) / 2;
    if (slot >= SlotCount()) {
        return "write of a variable slot the processor does not have";
    }
    if ((value & ~(AddressLimit() - 1)) != 0) {
        return "bits above the physical address width set";
    }
    // Even numbers are bases, with the type in bits 7:0 and bits 11:8 reserved. Odd numbers are
    // masks, where bits 10:0 are reserved and bit 11 is the valid bit.
    if ((msr & 1) == 0) {
        if ((value & 0xF00) != 0) {
            return "reserved bits set";
        }
        if (!IsMemoryType(value & 0xFF)) {
            return "type " + std::to_string(value & 0xFF) + " is not a memory type";
        }
    } else if ((value & 0x7FF) != 0) {
        return "reserved bits set";
    }
    return "";
}

// Two kinds of entry go to faults: a refused value, which leaves the register as it was, and a
// badly timed write, which is still stored.
void MtrrUnit::Write(uint32_t msr, uint64_t value, const WriteContext& context) {
    std::string reason = CheckValue(msr, value);
    if (!reason.empty()) {
        faults.push_back({msr, value, "general-protection fault: " + reason});
        return;
    }
    // The processor takes these writes, but outside the bracket they change the memory types
    // under running code.
    std::string outside;
    if (!context.cachingDisabled) {
        outside += ", caching enabled";
    }
    // The default-type MSR is exempt because it holds the enable bit: writing it is how the MTRRs
    // get switched off. The test sees the value from before this write.
    if (msr != kDefaultTypeMsr && (Value(kDefaultTypeMsr) & kEnableBit) != 0) {
        outside += ", MTRRs enabled";
    }
    if (context.interruptsEnabled) {
        outside += ", interrupts enabled";
    }
    if (!outside.empty()) {
        // substr(1) drops the leading comma and keeps the space after it.
        faults.push_back({msr, value, "write outside the update bracket:" + outside.substr(1)});
    }
    *Slot(msr) = value;
}

// Writing the capability MSR changes the configuration, and with it SlotCount and the presence
// checks. An MSR without storage is ignored.
void MtrrUnit::Poke(uint32_t msr, uint64_t value) {
    if (msr == kCapabilityMsr) {
        config_.variableSlots = uint32_t(value & 0xFF);
        config_.fixedRangesSupported = (value & 0x100) != 0;
        return;
    }
    if (uint64_t* v = Slot(msr)) {
        *v = value;
    }
}

// Follows the processor's order: everything is UC while MTRRs are off, then the fixed ranges
// decide below 1 MiB, then the variable slots, and the default type applies where no slot matches.
int MtrrUnit::EffectiveType(uint64_t address) const {
    const uint64_t def = defaultType_;
    if (!config_.mtrrSupported || (def & kEnableBit) == 0) {
        return 0;
    }
    if (address < kOneMiB && (def & kFixedEnableBit) != 0 && config_.fixedRangesSupported) {
        for (size_t i = 0; i < std::size(kFixed); ++i) {
            const FixedMsr& f = kFixed[i];
            if (address >= f.base && address < f.base + 8ull * f.unit) {
                // For 0xC9000 the entry is 0x269 with base 0xC8000 and unit 0x1000, so k is 1 and
                // bits 15:8 hold the type.
                uint64_t k = (address - f.base) / f.unit;
                return int((fixed_[i] >> (8 * k)) & 0xFF);
            }
        }
    }
    // Indexed by the whole type byte, since Poke can store codes that are not memory types. Slots
    // of equal type count once, so their overlap is no conflict.
    bool seen[256] = {};
    int count = 0, only = -1;
    const uint64_t frame = FrameMask();
    for (uint32_t n = 0; n < SlotCount(); ++n) {
        const uint64_t base = variable_[2 * n], mask = variable_[2 * n + 1];
        if ((mask & kValidBit) == 0) {
            continue;
        }
        // Base bits that the mask leaves out do not take part. A valid slot with an empty mask
        // matches every address.
        uint64_t m = mask & frame;
        if ((address & m) == (base & m)) {
            int t = int(base & 0xFF);
            if (!seen[t]) {
                seen[t] = true;
                ++count;
                only = t;
            }
        }
    }
    if (count == 0) {
        return int(def & 0xFF);
    }
    // UC wins over whatever else matches, so this comes before the tests on count.
    if (seen[0]) {
        return 0;
    }
    if (count == 1) {
        return only;
    }
    // The one defined mix without UC: WT and WB give WT.
    if (count == 2 && seen[4] && seen[6]) {
        return 4;
    }
    return -1;
}

// Gathers the addresses where the type may change, asks EffectiveType at the start of each piece
// and joins neighbours of equal type.
std::vector<MemoryRangeType> MtrrUnit::MemoryMap() const {
    const uint64_t limit = AddressLimit();
    std::set<uint64_t> bounds = {0, limit};
    const uint64_t def = Value(kDefaultTypeMsr);
    if (config_.mtrrSupported && (def & kEnableBit) != 0) {
        if ((def & kFixedEnableBit) != 0 && config_.fixedRangesSupported) {
            for (const FixedMsr& f : kFixed) {
                for (uint64_t k = 0; k <= 8; ++k) {
                    bounds.insert(f.base + k * f.unit);
                }
            }
        }
        for (uint32_t n = 0; n < SlotCount(); ++n) {
            uint64_t mask = SlotMask(n);
            if ((mask & kValidBit) == 0) {
                continue;
            }
            // Exact for contiguous masks, which are the only ones firmware writes.
            uint64_t m = mask & FrameMask();
            uint64_t base = SlotBase(n) & m;
            // The mask bits that are clear, plus one: at width 39 the mask 0x7FC0000000 leaves
            // 0x3FFFFFFF, so the length is 0x40000000.
            uint64_t length = (~m & (limit - 1)) + 1;
            bounds.insert(base);
            // Only a mask with gaps can put the end beyond the limit. Leaving it out keeps limit
            // the largest bound, on which the loop below relies.
            if (base + length <= limit) {
                bounds.insert(base + length);
            }
        }
    }
    std::vector<MemoryRangeType> map;
    // Stops at limit, the last element, so std::next has an element to give in each round.
    for (auto it = bounds.begin(); *it < limit; ++it) {
        uint64_t next = *std::next(it);
        int type = EffectiveType(*it);
        if (!map.empty() && map.back().type == type) {
            map.back().end = next;
        } else {
            map.push_back({*it, next, type});
        }
    }
    return map;
}

std::string MtrrUnit::FormatMtrrState() const {
    // Hex digits for a full address, rounded up: 39 bits need 10.
    const int digits = int((config_.physAddrWidth + 3) / 4);
    const uint64_t def = Value(kDefaultTypeMsr);
    std::string out;
    if (!config_.mtrrSupported) {
        return "no MTRRs: all memory UC\n";
    }
    out += std::string("MTRRs ") + ((def & kEnableBit) ? "enabled" : "disabled") +
           ", fixed ranges " +
           (!config_.fixedRangesSupported ? "absent"
            : (def & kFixedEnableBit)     ? "enabled"
                                          : "disabled") +
           ", default type " + MemoryTypeName(int(def & 0xFF)) + ", " +
           std::to_string(config_.variableSlots) + " variable slots\n";
    out += "memory map:\n";
    for (const MemoryRangeType& r : MemoryMap()) {
        out += "  " + Hex(r.base, digits) + "-" + Hex(r.end - 1, digits) + " " +
               MemoryTypeName(r.type) + "\n";
    }
    // Valid slots are listed even while the MTRRs are disabled and the map above shows UC
    // throughout.
    for (uint32_t n = 0; n < SlotCount(); ++n) {
        uint64_t mask = SlotMask(n);
        if ((mask & kValidBit) == 0) {
            continue;
        }
        uint64_t m = mask & FrameMask();
        // Unlike in MemoryMap, the base keeps the bits outside the mask, so that a misaligned base
        // is visible and can be flagged.
        uint64_t base = SlotBase(n) & FrameMask();
        uint64_t length = (~m & (AddressLimit() - 1)) + 1;
        out += "slot " + std::to_string(n) + ": " + Hex(base, digits) + "-" +
               Hex(base + length - 1, digits) + " " + MemoryTypeName(int(SlotBase(n) & 0xFF));
        // A mask without gaps leaves a run of ones, which plus one is a power of two; other
        // lengths show a gap.
        if ((length & (length - 1)) != 0) {
            out += " (mask " + Hex(mask) + " is not contiguous)";
        } else if ((base & (length - 1)) != 0) {
            out += " (base not a multiple of the length)";
        }
        out += "\n";
    }
    return out;
}

// Works on a new unit, so values and faults the old one held do not survive, and the old one is
// untouched until the assignment at the end.
void ConfigureMtrrUnit(MtrrUnit& unit, const ConfigSection& section) {
    MtrrUnitConfig config = unit.config();
    // Slot MSRs above 40 pairs would be the fixed-range MSRs at 0x250.
    config.variableSlots =
        uint32_t(section.Uint("variable_slots", config.variableSlots, MtrrUnit::kAddressableSlots));
    config.fixedRangesSupported = section.Bool("fixed_ranges", config.fixedRangesSupported);
    MtrrUnit fresh(config);
    const uint64_t limit = fresh.AddressLimit();
    const uint64_t frameMask = (limit - 1) & ~uint64_t(0xFFF);

    // The name must be in kTypeNames, or the index would run past the codes; both callers get it
    // from Choice with that list.
    auto typeCode = [](const std::string& name) {
        auto it = std::find(kTypeNames.begin(), kTypeNames.end(), name);
        return uint64_t(kTypeCodes[it - kTypeNames.begin()]);
    };
    // With none of these keys given the value is 0xC00: UC, with both enable bits set.
    uint64_t def = typeCode(section.Choice("default_type", "UC", kTypeNames));
    if (section.Bool("enabled", true)) {
        def |= kEnableBit;
    }
    if (section.Bool("fixed_enabled", true)) {
        def |= kFixedEnableBit;
    }
    fresh.Poke(kDefaultTypeMsr, def);

    ConfigSection fixed = section.Section("fixed");
    std::set<uint64_t> seen; // "0x250" and "592" are one MSR
    for (const std::string& key : fixed.Keys()) {
        // A key that is no number becomes 0, which is not a fixed-range MSR and so ends in the
        // same error.
        const uint64_t msr = ParseKeyNumber(key).value_or(0);
        if (!std::any_of(std::begin(kFixed), std::end(kFixed),
                         [&](const FixedMsr& f) { return f.msr == msr; })) {
            fixed.Fail(key, "a fixed-range MSR number (0x250, 0x258, 0x259, 0x268 to 0x26F)");
        }
        if (!seen.insert(msr).second) {
            fixed.Fail(key, "each MSR once");
        }
        uint64_t value = fixed.Uint(key, 0);
        // Poke takes anything, so the bytes are tested here.
        for (int k = 0; k < 8; ++k) {
            if (!IsMemoryType((value >> (8 * k)) & 0xFF)) {
                fixed.Fail(key, "eight memory-type bytes (each 0, 1, 4, 5 or 6)");
            }
        }
        fresh.Poke(uint32_t(msr), value);
    }

    std::vector<ConfigSection> slots = section.Sections("slot");
    // Values for MSRs the processor does not have are set aside, as the hardware would; a
    // platform built from a base may inherit them, so they are a warning, not an error.
    if (!config.mtrrSupported && (!slots.empty() || !seen.empty())) {
        section.Warn(slots.empty() ? "fixed" : "slot",
                     "ignored: the processor has no MTRRs (cpu.has_mtrr = false)");
    } else if (!config.fixedRangesSupported && !seen.empty()) {
        section.Warn("fixed", "ignored: the processor has no fixed-range MTRRs (fixed_ranges = "
                              "false)");
    }
    if (slots.size() > fresh.SlotCount()) {
        section.Fail("slot",
                     "at most " + std::to_string(fresh.SlotCount()) + " entries (variable_slots)");
    }
    for (size_t n = 0; n < slots.size(); ++n) {
        const ConfigSection& s = slots[n];
        uint64_t baseMsr, maskMsr;
        // One raw key is enough to choose this form, and the other then counts as 0: without
        // mask_msr the slot is not valid.
        if (s.Has("base_msr") || s.Has("mask_msr")) {
            // Raw values may describe any state, also one firmware would not write.
            baseMsr = s.Uint("base_msr", 0);
            maskMsr = s.Uint("mask_msr", 0);
        } else {
            uint64_t base = s.Uint("base", 0, limit - 1);
            // The default of 0 fails the test below, which makes size a required key in this form.
            uint64_t size = s.Uint("size", 0, limit);
            uint64_t type = typeCode(s.Choice("type", "WB", kTypeNames));
            if (size < 0x1000 || (size & (size - 1)) != 0) {
                s.Fail("size", "a power of two of at least 0x1000");
            }
            if ((base & (size - 1)) != 0) {
                s.Fail("base", "a multiple of size (" + Hex(size) + ")");
            }
            baseMsr = base | type;
            // At width 39 a size of 0x40000000 gives 0x7FC0000800. A size equal to the limit
            // leaves only the valid bit, which matches all addresses.
            maskMsr = ((0 - size) & frameMask) | kValidBit;
        }
        fresh.Poke(uint32_t(kFirstVariableMsr + 2 * n), baseMsr);
        fresh.Poke(uint32_t(kFirstVariableMsr + 2 * n + 1), maskMsr);
    }
    unit = fresh;
}

} // namespace sim
