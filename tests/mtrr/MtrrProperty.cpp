/*
 * Runs MtrrSetRangeType on random MTRR states in a simulated processor and checks the outcome of
 * each call against rules worked out separately here. A seed yields a scenario, which fills the
 * fixed ranges and the slots; one to four requests then run on that same state, each starting from
 * what the previous one left. CheckCall copies the registers before the call and afterwards judges
 * the status, the traced writes and the resulting memory types. One random generator feeds the
 * steps in turn, so an added or removed draw changes what a seed produces later. An empty string
 * means success, and other text describes the failure.
 */
#include "MtrrProperty.h"

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "mtrr/MtrrPlan.h"
#include "mtrr/MtrrSetRangeType.h"

namespace mtrrtest {
namespace {

using sim::AccessKind;

// Requests that end at or below this address concern the fixed ranges alone, so the state of the
// variable slots must not affect their result.
constexpr uint64_t OneMiB = 0x100000;

// Covers [base, base + length). In Scenario::layers the ranges may overlap and the last one wins;
// the lists made by Flatten and Decompose are disjoint.
struct Layer {
    uint64_t base, length;
    uint32_t type;
};

// Draws use a plain remainder instead of a standard distribution, whose results may differ between
// libraries. The slight bias of the remainder does not matter here.
class Rng {
  public:
    explicit Rng(uint64_t seed) : gen_(seed) {}
    // Returns a value from 0 to n - 1. For n equal to 0 it returns 0 without drawing, which avoids
    // a division by zero when a range has no room for a choice.
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : gen_() % n; }
    bool Chance(unsigned percent) { return Below(100) < percent; }
    // An item listed twice is twice as likely, which is how the callers set weights. The list must
    // not be empty, because index 0 would then be read from nothing.
    template <class T> T Pick(std::initializer_list<T> items) {
        return *(items.begin() + Below(items.size()));
    }

  private:
    std::mt19937_64 gen_;
};

// The shares are 35% UC, 25% WB, 15% WT, 12% WP and 13% WC.
uint32_t RandomType(Rng& r) {
    const uint64_t x = r.Below(100);
    return x < 35 ? UC : x < 60 ? WB : x < 75 ? WT : x < 87 ? WP : WC;
}

bool IsMemoryType(uint32_t t) {
    return t == UC || t == WC || t == WT || t == WP || t == WB;
}

// Valid for addresses below 1 MiB: 64 KiB units up to 0x80000, 16 KiB units up to 0xC0000, then 4
// KiB units. Address 0x84000, for example, lies in a 16 KiB unit.
uint64_t FixedUnitAt(uint64_t a) {
    return a < 0x80000 ? 0x10000 : a < 0xC0000 ? 0x4000 : 0x1000;
}

std::string Hex(uint64_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << std::uppercase << v;
    return os.str();
}

struct Scenario {
    uint32_t width = 36, slots = 8;
    // The first address past the physical space, 1 << width. The generators keep their layers at
    // or below it.
    uint64_t space = 0;
    uint32_t defaultType = UC;
    uint64_t lowTop = 0, highEnd = 0; // RAM [0, lowTop) and [4 GiB, highEnd)
    std::vector<Layer> layers;        // the intended map, later layers over earlier ones
    std::vector<uint64_t> boundaries; // of the layers, for requests near them
    // One of the first 32 slots holds a value that no map can express, so a well-formed request
    // reaching past 1 MiB must return EFI_DEVICE_ERROR, unless a block beyond slot 31 has it
    // refused first.
    bool malformed = false;
    bool beyond = false; // a valid block in a slot above 31
};

// The type is a plain integer so that a request can also carry values that are not memory types.
struct Request {
    uint64_t base, length;
    uint32_t type;
};

std::string Describe(const Request& q) {
    return "MtrrSetRangeType(" + Hex(q.base) + ", " + Hex(q.length) + ", " +
           sim::MemoryTypeName(int(q.type)) + ")";
}

Scenario MakeScenario(Rng& r) {
    Scenario s;
    s.width = r.Pick({36u, 36u, 39u, 39u, 46u});
    // Two slots leave none usable, three leave one, and 40 exceeds the 32 that the module handles.
    // The small counts make running out of slots frequent.
    s.slots = r.Pick({8u, 8u, 10u, 10u, 6u, 4u, 3u, 2u, 16u, 32u, 40u});
    s.space = uint64_t(1) << s.width;
    s.defaultType = r.Chance(80) ? UC : WB;
    // The second choice gives 16 to 224 steps of 16 MiB, from 256 MiB to 3.5 GiB, and so mostly
    // tops that one power-of-two block cannot cover.
    s.lowTop = r.Chance(50) ? r.Pick({512 * MiB, GiB, 2 * GiB, 3 * GiB, 3 * GiB + 512 * MiB})
                            : (16 + r.Below(209)) * 16 * MiB;
    s.highEnd = 4 * GiB;
    if (r.Chance(50)) {
        s.highEnd += (1 + r.Below(32)) * 256 * MiB;
    }
    // Empty layers and layers past the address space are dropped here, so callers need no checks
    // of their own. With highEnd at 4 GiB, for instance, the RAM above 4 GiB has length 0 and
    // disappears.
    auto add = [&](uint64_t base, uint64_t length, uint32_t type) {
        if (length != 0 && base + length <= s.space) {
            s.layers.push_back({base, length, type});
        }
    };
    add(0, s.lowTop, WB);
    add(4 * GiB, s.highEnd - 4 * GiB, WB);
    add(0xA0000, 0x20000, UC);
    // With WB as the default type, addresses without RAM need a UC layer of their own. The hole
    // below 4 GiB gets one if it has any length; the space above high RAM gets one in half the
    // cases and otherwise stays WB.
    if (s.defaultType == WB) {
        add(s.lowTop, 4 * GiB - s.lowTop, UC);
        if (r.Chance(50)) {
            add(s.highEnd, s.space - s.highEnd, UC);
        }
    }
    for (uint64_t i = r.Below(4); i > 0; --i) {
        const uint64_t grain =
            r.Pick({4 * KiB, 64 * KiB, MiB, 2 * MiB, 8 * MiB, 16 * MiB, 64 * MiB});
        const uint64_t length = grain * (r.Chance(70) ? 1 : 1 + r.Below(5));
        // Keeps the subtraction in the next line from wrapping below zero.
        if (length + OneMiB < s.lowTop) {
            // Positions count from 1 MiB in steps of the grain, so a 16 MiB layer may start at 17
            // MiB. Layers larger than 1 MiB are thus off their natural alignment and take several
            // blocks.
            add(OneMiB + r.Below((s.lowTop - OneMiB - length) / grain) * grain, length, UC);
        }
    }
    if (r.Chance(40)) {
        const uint64_t stolen = r.Pick({MiB, 8 * MiB, 32 * MiB, 64 * MiB});
        if (stolen < s.lowTop / 2) {
            add(s.lowTop - stolen, stolen, UC);
        }
    }
    if (r.Chance(40) && s.lowTop + 512 * MiB <= 4 * GiB) {
        const uint64_t fb = r.Pick({8 * MiB, 16 * MiB, 256 * MiB});
        // Rounds the top of low RAM up to a multiple of 256 MiB: 3 GiB + 16 MiB becomes 3 GiB +
        // 256 MiB. The check that follows keeps the layer out of the last 16 MiB below 4 GiB,
        // where a WP layer may be added.
        const uint64_t first = (s.lowTop + 256 * MiB - 1) / (256 * MiB) * (256 * MiB);
        if (first + fb <= 4 * GiB - 16 * MiB) {
            add(first, fb, WC);
        }
    }
    if (r.Chance(30)) {
        add(4 * GiB - 16 * MiB, 16 * MiB, WP);
    }
    for (uint64_t i = r.Below(3); i > 0; --i) {
        const uint64_t grain = r.Pick({4 * KiB, 64 * KiB, MiB, 16 * MiB});
        const uint64_t length = grain * (1 + r.Below(8));
        if (length + OneMiB < s.lowTop) {
            add(OneMiB + r.Below((s.lowTop - OneMiB - length) / grain) * grain, length,
                r.Pick({WT, WT, WP, WC}));
        }
    }
    // The set sorts the edges and drops duplicates. No layer starts or ends between two
    // neighbouring edges, so Flatten can take the type at the lower edge for the whole interval.
    std::set<uint64_t> b = {0, OneMiB, s.space};
    for (const Layer& l : s.layers) {
        b.insert(l.base);
        b.insert(l.base + l.length);
    }
    s.boundaries.assign(b.begin(), b.end());
    return s;
}

// The map the layers describe, as disjoint intervals with their final type.
std::vector<Layer> Flatten(const Scenario& s) {
    std::vector<Layer> out;
    for (size_t i = 0; i + 1 < s.boundaries.size(); ++i) {
        const uint64_t a = s.boundaries[i], e = s.boundaries[i + 1];
        uint32_t type = s.defaultType;
        // The loop must run to the end, because the last layer that contains the address decides.
        for (const Layer& l : s.layers) {
            if (l.base <= a && a < l.base + l.length) {
                type = l.type;
            }
        }
        // Neighbours of equal type are merged, since an edge without a change of type would split
        // blocks for nothing.
        if (!out.empty() && out.back().type == type) {
            out.back().length = e - out.back().base;
        } else {
            out.push_back({a, e - a, type});
        }
    }
    return out;
}

// Naturally aligned blocks covering [base, base + length) without overlap.
void Decompose(uint64_t base, uint64_t length, uint64_t zeroAlignment, uint32_t type,
               std::vector<Layer>& out) {
    while (length > 0) {
        // The lowest set bit of the base is the largest size it is aligned to; base 0 has no set
        // bit and takes the given limit. From 1 MiB with length 7 MiB the loop yields 1 MiB at 1
        // MiB, 2 MiB at 2 MiB and 4 MiB at 4 MiB.
        uint64_t size = base == 0 ? zeroAlignment : base & (0 - base);
        while (size > length) {
            size >>= 1;
        }
        out.push_back({base, size, type});
        base += size;
        length -= size;
    }
}

// Blocks of a disjoint cover of the map above 1 MiB (below it the fixed ranges decide).
std::vector<Layer> DisjointBlocks(const std::vector<Layer>& map, uint64_t space,
                                  uint32_t defaultType) {
    std::vector<Layer> blocks;
    for (const Layer& l : map) {
        // Addresses that no block covers get the default type, so these intervals cost no slot.
        if (l.type == defaultType) {
            continue;
        }
        // Starting at 1 MiB makes the cover costly: 2 GiB of RAM from address 0 becomes eleven
        // blocks of 1, 2, 4 and so on up to 1024 MiB, while one block at 0 would do if it could
        // overlap the fixed ranges.
        uint64_t base = std::max(l.base, OneMiB);
        uint64_t end = l.base + l.length;
        if (end > base) {
            Decompose(base, end - base, space / 2, l.type, blocks);
        }
    }
    return blocks;
}

// Each fixed-range MSR holds eight types of one byte, unit k in bits 8k to 8k + 7. For a base of
// 0x80000 with 16 KiB units, byte 3 stands for 0x8C000.
void SetFixedFromMap(MtrrTestPlatform& p, const std::vector<Layer>& map, Rng& r) {
    for (const FixedRangeMsr& f : FixedRangeMsrTable) {
        uint64_t value = 0;
        for (uint32_t k = 0; k < 8; ++k) {
            const uint64_t a = f.Base + k * f.UnitSize;
            uint32_t type = UC;
            for (const Layer& l : map) {
                if (l.base <= a && a < l.base + l.length) {
                    type = l.type;
                }
            }
            // A few units deviate from the map, so that the fixed ranges also hold mixtures the
            // layers would not produce.
            if (r.Chance(3)) {
                type = RandomType(r);
            }
            value |= uint64_t(type) << (8 * k);
        }
        p.mtrr().Poke(f.Msr, value);
    }
}

// Declared ahead of its definition because MakeSlotState checks the calls with which it builds a
// state.
std::string CheckCall(MtrrTestPlatform& p, const Scenario& s, const Request& q,
                      PropertyStats& stats);

// Fills the slots in one of several ways.
void MakeSlotState(MtrrTestPlatform& p, Scenario& s, Rng& r, PropertyStats& stats,
                   std::string& failure) {
    const std::vector<Layer> map = Flatten(s);
    SetFixedFromMap(p, map, r);
    // 40% of the states are built through the module, 10% start with empty slots, 35% hold a cover
    // in some of the slots, and 15% have the remaining slots filled as well if the cover has any
    // block.
    const uint64_t method = r.Below(100);
    if (method < 40) {
        // As this module leaves them: the layers set one by one, each call checked too.
        for (const Layer& l : s.layers) {
            // Running out of slots is no failure here, so the registers may end up without some of
            // the layers. Later checks compare with the registers and not with the layers, so such
            // a state can still be used.
            failure = CheckCall(p, s, {l.base, l.length, l.type}, stats);
            if (!failure.empty()) {
                failure = "while building the state: " + failure;
                return;
            }
        }
        return;
    }
    if (method < 50) {
        return; // empty
    }
    // As another agent may leave them: a disjoint cover, in any slots, maybe with duplicates.
    std::vector<Layer> blocks = DisjointBlocks(map, s.space, s.defaultType);
    // Slots above 31 are left to others: the module neither reads nor changes them.
    const uint32_t n = std::min(s.slots, MaxMtrrSlots);
    // A cover that needs too many slots is cut short, and the lost ranges fall back to the default
    // type. The result is another state to start from, not an error.
    if (blocks.size() > n) {
        blocks.resize(n);
    }
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    if (r.Chance(50)) {
        // The shuffle gets an engine of its own, so the main generator advances by one draw
        // whatever the number of slots.
        std::shuffle(order.begin(), order.end(), std::mt19937_64(r.Below(~0ull)));
    }
    std::vector<bool> used(n, false);
    for (size_t i = 0; i < blocks.size(); ++i) {
        p.SetSlot(order[i], blocks[i].base, blocks[i].length, blocks[i].type);
        used[order[i]] = true;
    }
    const bool full = method >= 85;
    for (uint32_t slot = 0; slot < n; ++slot) {
        // An empty cover leaves nothing to duplicate, so the free slots then stay free even in a
        // full state.
        if (used[slot] || blocks.empty() || !(full || r.Chance(10))) {
            continue;
        }
        if (r.Chance(50)) {
            const Layer& d = blocks[r.Below(blocks.size())];
            p.SetSlot(slot, d.base, d.length, d.type); // a duplicate
        } else {
            // A small UC block inside low RAM: UC decides wherever it lands.
            const uint64_t size = r.Pick({4 * KiB, 64 * KiB, MiB});
            p.SetSlot(slot, OneMiB + r.Below((s.lowTop - OneMiB) / size) * size, size, UC);
        }
        used[slot] = true;
    }
    // Of the slot counts generated only 40 gets here, and the block lands in one of the slots 32
    // to 39.
    if (s.slots > MaxMtrrSlots && r.Chance(15)) {
        // Left by another agent where the module cannot reach it.
        p.SetSlot(MaxMtrrSlots + uint32_t(r.Below(s.slots - MaxMtrrSlots)), OneMiB, OneMiB, UC);
        s.beyond = true;
    }
    if (r.Chance(3)) {
        const uint32_t slot = uint32_t(r.Below(std::min(n, MaxMtrrSlots)));
        const uint64_t frame = (s.space - 1) & ~uint64_t(0xFFF);
        // Three kinds of bad slot. The first mask clears bit 28 alone and so matches pages at
        // 0x80000000 and 0x90000000. The second has a 32 MiB mask with a base that is a multiple
        // of only 16 MiB. The third has a type that does not exist.
        switch (r.Below(3)) {
        case 0:
            p.SetSlotRaw(slot, 0x80000000 | WB, (frame & ~uint64_t(0x10000000)) | 0x800);
            break;
        case 1:
            p.SetSlotRaw(slot, 0x81000000 | UC, ((0 - 32 * MiB) & frame) | 0x800);
            break;
        default:
            p.SetSlotRaw(slot, 0x80000000 | r.Pick({2u, 3u, 7u}), ((0 - MiB) & frame) | 0x800);
            break;
        }
        s.malformed = true;
    }
}

// About 15% of the requests start below 1 MiB, 10% start there and reach at least 1 MiB, 35% lie
// in or near RAM, 25% start near a layer edge, and the rest use a power-of-two grain anywhere in
// the space.
Request MakeRequest(Rng& r, const Scenario& s) {
    Request q{0, 0, RandomType(r)};
    const uint64_t x = r.Below(100);
    if (x < 15) {
        const uint64_t unit = r.Pick({0x1000ull, 0x4000ull, 0x10000ull});
        q.base = r.Below(OneMiB / unit) * unit;
        q.length = (1 + r.Below(8)) * unit;
        if (r.Chance(15)) {
            q.length += r.Below(0x200000) & ~uint64_t(0xFFF);
        }
    } else if (x < 25) {
        // Starts one to eight units below 1 MiB. When the first draw for the length is 0, the
        // request ends exactly at 1 MiB and must leave the variable slots alone.
        q.base = OneMiB - (1 + r.Below(8)) * r.Pick({0x1000ull, 0x4000ull, 0x10000ull});
        q.length = OneMiB - q.base + r.Below(64) * r.Pick({4 * KiB, MiB, 16 * MiB});
    } else if (x < 60) {
        const uint64_t g = r.Pick({4 * KiB, 64 * KiB, MiB, 2 * MiB, 16 * MiB, 64 * MiB, 256 * MiB});
        const uint64_t top = s.highEnd > 4 * GiB && r.Chance(30) ? s.highEnd : s.lowTop;
        q.base = r.Below(top / g) * g;
        q.length = r.Chance(30) ? g : (1 + r.Below(16)) * g;
    } else if (x < 85) {
        const uint64_t b = s.boundaries[r.Below(s.boundaries.size())];
        const uint64_t g = r.Pick({4 * KiB, 64 * KiB, MiB, 16 * MiB});
        const uint64_t back = r.Below(3) * g;
        // The start moves up to two grains to either side of the edge; the comparison keeps it
        // from wrapping below address 0.
        q.base = b >= back ? b - back : b;
        q.base += r.Below(3) * g;
        q.length = (1 + r.Below(8)) * g;
    } else {
        // The grain runs from 4 KiB to half the address space, which also yields requests larger
        // than the RAM.
        const uint64_t g = uint64_t(1) << (12 + r.Below(s.width - 12));
        q.base = r.Below(s.space / g) * g;
        q.length = g * (1 + r.Below(3));
    }
    if (q.base >= s.space) {
        q.base = s.space - 0x1000;
    }
    // One overrun in ten is kept, so that requests past the end of the address space are tried as
    // well.
    if (q.base + q.length > s.space && !r.Chance(10)) {
        q.length = s.space - q.base;
    }
    if (r.Chance(3)) {
        switch (r.Below(4)) {
        case 0:
            q.length = 0;
            break;
        case 1:
            q.base += 0x800;
            break;
        case 2:
            q.length += 0x800;
            break;
        default:
            q.type = r.Pick({2u, 3u, 7u, 9u});
            break;
        }
    }
    return q;
}

// The status the call must return, or EFI_SUCCESS when success and EFI_OUT_OF_RESOURCES are
// both possible.
EFI_STATUS ExpectedStatus(const Scenario& s, const Request& q) {
    // The order of these tests is part of what is checked: a zero length with an unaligned base
    // must give EFI_INVALID_PARAMETER, not EFI_UNSUPPORTED.
    const uint64_t frame = (s.space - 1) & ~uint64_t(0xFFF);
    if (q.length == 0 || !IsMemoryType(q.type)) {
        return EFI_INVALID_PARAMETER;
    }
    // Joining base and length tests both for bits below 4 KiB and above the address width. A
    // length equal to the whole space has such a high bit and is refused even with base 0.
    if (((q.base | q.length) & ~frame) != 0 || q.base + q.length > s.space) {
        return EFI_UNSUPPORTED;
    }
    const uint64_t end = q.base + q.length;
    if (q.base < OneMiB) {
        // The end is judged by the unit of the last byte, hence end - 1. An end of 0x80000 closes
        // a 64 KiB unit and passes, while 0x82000 falls inside a 16 KiB unit. An end at or above 1
        // MiB has no fixed unit to respect.
        if (q.base % FixedUnitAt(q.base) != 0 ||
            (end < OneMiB && end % FixedUnitAt(end - 1) != 0)) {
            return EFI_UNSUPPORTED;
        }
    }
    // Tested before the malformed slot, so a state with both must give EFI_UNSUPPORTED.
    if (s.beyond && end > OneMiB) {
        return EFI_UNSUPPORTED;
    }
    if (s.malformed && end > OneMiB) {
        return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
}

bool IsFixedMsr(uint64_t msr) {
    for (const FixedRangeMsr& f : FixedRangeMsrTable) {
        if (f.Msr == msr) {
            return true;
        }
    }
    return false;
}

std::string StateText(const sim::MtrrUnit& before, const sim::MtrrUnit& after) {
    return "\n--- before ---\n" + before.FormatMtrrState() + "--- after ---\n" +
           after.FormatMtrrState();
}

// Both planners on the state before the call: the one the build has must agree with what the
// call did, the exact one must fit wherever the greedy one does and never need more blocks.
std::string ComparePlanners(const sim::MtrrUnit& before, const Scenario& s, const Request& q,
                            EFI_STATUS status, PropertyStats& stats) {
    const uint32_t used = std::min(s.slots, MaxMtrrSlots);
    MtrrSlotValue slots[MaxMtrrSlots] = {};
    for (uint32_t n = 0; n < used; ++n) {
        slots[n] = {before.SlotBase(n), before.SlotMask(n)};
    }
    const uint64_t def = before.Read(0x2FF) & 7;
    // Both planners write into the same array, because only their status and block count are used
    // here.
    MtrrBlock blocks[MaxMtrrSlots];
    uint32_t greedy = 0, exact = 0;
    const EFI_STATUS g = MtrrPlanRequest(MtrrPlanner::Greedy, slots, used, def, s.width, q.base,
                                         q.length, q.type, blocks, &greedy);
    const EFI_STATUS e = MtrrPlanRequest(MtrrPlanner::Exact, slots, used, def, s.width, q.base,
                                         q.length, q.type, blocks, &exact);
    // Planning again from the copied registers must give the status that the real call returned.
    const EFI_STATUS chosen = MtrrBuildPlanner == MtrrPlanner::Exact ? e : g;
    if (chosen != status) {
        return "the planning from the slots gives " + Hex(chosen);
    }
    ++stats.planned;
    stats.greedyFits += g == EFI_SUCCESS ? 1 : 0;
    stats.exactFits += e == EFI_SUCCESS ? 1 : 0;
    if (g == EFI_SUCCESS && e != EFI_SUCCESS) {
        return "the exact planner refuses a map the greedy one fits";
    }
    if (g == EFI_SUCCESS) {
        if (exact > greedy) {
            return "the exact planner needs " + std::to_string(exact) + " blocks, the greedy " +
                   std::to_string(greedy);
        }
        // Block totals grow only where both planners fit, so the two sums cover the same calls.
        // The subtraction below cannot wrap, as a larger exact count has already returned.
        stats.greedyBlocks += greedy;
        stats.exactBlocks += exact;
        stats.exactFewer += exact < greedy ? 1 : 0;
        stats.largestGain = std::max<uint64_t>(stats.largestGain, greedy - exact);
    } else if (e == EFI_SUCCESS) {
        ++stats.refusedExactFits;
    }
    return "";
}

std::string CheckCall(MtrrTestPlatform& p, const Scenario& s, const Request& q,
                      PropertyStats& stats) {
    // This must be a copy, because the call changes the unit. The variable after refers to the
    // live unit.
    const sim::MtrrUnit before = p.mtrr();
    const uint32_t cr4Before = p.platform.cpu.cr4;
    const bool interruptsBefore = p.platform.cpu.interruptsEnabled;
    // The checks on accesses below must see this call alone, not the building of the state or an
    // earlier request.
    p.platform.trace.Clear();
    const EFI_STATUS status = MtrrSetRangeType(q.base, q.length, MtrrMemoryType(q.type));
    const sim::MtrrUnit& after = p.mtrr();
    ++stats.calls;
    const uint32_t used = std::min(s.slots, MaxMtrrSlots);
    // With fewer than two slots the subtraction would wrap, so the result is then 0.
    const uint32_t usable = used > 1 ? used - 2 : 0;
    {
        bool full = true;
        for (uint32_t n = 0; n < s.slots; ++n) {
            full = full && (before.SlotMask(n) & 0x800) != 0;
        }
        stats.fullStates += full ? 1 : 0;
    }
    auto fail = [&](const std::string& what) {
        std::ostringstream os;
        os << Describe(q) << " returned " << Hex(status) << " (" << s.slots << " slots, width "
           << s.width << "): " << what << StateText(before, after);
        return os.str();
    };
    if (!after.faults.empty()) {
        return fail("processor fault on MSR " + Hex(after.faults[0].msr) + ": " +
                    after.faults[0].reason);
    }

    const EFI_STATUS expected = ExpectedStatus(s, q);
    // An expected error must match exactly. An expected success also admits EFI_OUT_OF_RESOURCES
    // here; ComparePlanners then decides which of the two is right.
    if (expected != EFI_SUCCESS ? status != expected
                                : status != EFI_SUCCESS && status != EFI_OUT_OF_RESOURCES) {
        return fail("expected " + Hex(expected));
    }
    std::vector<const sim::TraceEntry*> writes;
    for (const sim::TraceEntry& e : p.platform.trace.entries) {
        // Above slot 31 only the mask MSRs are read, for the valid bit.
        if (e.address >= 0x200 + 2 * MaxMtrrSlots && e.address < 0x250 &&
            ((e.kind == AccessKind::MsrRead && (e.address & 1) == 0) ||
             e.kind == AccessKind::MsrWrite)) {
            return fail("slot above 31 accessed: " + sim::FormatEntry(e));
        }
        // A run record stands for its writes, each one counted (a repeated write is a fault).
        for (uint64_t n = 0; e.kind == AccessKind::MsrWrite && n < e.count; ++n) {
            writes.push_back(&e);
        }
    }
    if (expected == EFI_SUCCESS && q.base + q.length > OneMiB) {
        const std::string planFailure = ComparePlanners(before, s, q, status, stats);
        if (!planFailure.empty()) {
            return fail(planFailure);
        }
    }
    if (status == EFI_UNSUPPORTED && s.beyond) {
        ++stats.beyondReadSlots;
    }
    switch (status) {
    case EFI_SUCCESS:
        ++stats.success;
        break;
    case EFI_OUT_OF_RESOURCES:
        ++stats.outOfResources;
        break;
    case EFI_UNSUPPORTED:
        ++stats.unsupported;
        break;
    case EFI_INVALID_PARAMETER:
        ++stats.invalidParameter;
        break;
    default:
        ++stats.deviceError;
        break;
    }
    if (status != EFI_SUCCESS) {
        // A failed call must leave the MSRs alone and must not even enter the update bracket,
        // which a write to a control register would give away.
        if (!writes.empty() || p.CountKind(AccessKind::CrWrite) != 0) {
            return fail("registers written although the call failed");
        }
        if (status == EFI_OUT_OF_RESOURCES) {
            Scenario wanted = s;
            wanted.layers.clear();
            // Whether a plain cover of the requested map would have fitted (for the report).
            std::set<uint64_t> b = {0, q.base, q.base + q.length, s.space};
            for (uint32_t n = 0; n < used; ++n) {
                if (before.SlotMask(n) & 0x800) {
                    const uint64_t m = before.SlotMask(n) & ((s.space - 1) & ~uint64_t(0xFFF));
                    b.insert(before.SlotBase(n) & m);
                    // The size comes from the clear mask bits: with 36 address bits and a mask of
                    // 0xF80000000 they are 0x7FFFFFFF, and adding 1 gives 2 GiB.
                    b.insert((before.SlotBase(n) & m) + ((~m & (s.space - 1)) + 1));
                }
            }
            b.insert(OneMiB);
            wanted.boundaries.assign(b.begin(), b.end());
            std::vector<Layer> map;
            for (size_t i = 0; i + 1 < wanted.boundaries.size(); ++i) {
                const uint64_t a = wanted.boundaries[i];
                const bool inside = a >= q.base && a < q.base + q.length;
                map.push_back({a, wanted.boundaries[i + 1] - a,
                               inside ? q.type : uint32_t(before.EffectiveType(a))});
            }
            // This feeds a statistic and never fails the call.
            if (DisjointBlocks(map, s.space, s.defaultType).size() <= usable) {
                ++stats.outOfResourcesDisjointFits;
            }
        }
        return "";
    }

    // Only changed MSRs are written, each once, all inside one bracket.
    std::set<uint64_t> written;
    size_t defaultWrites = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        const sim::TraceEntry& w = *writes[i];
        if (w.address == 0x2FF) {
            ++defaultWrites;
            const bool first = defaultWrites == 1;
            // The first write to MSR 0x2FF must come before the other MSR writes and the second
            // after them, so that slots and fixed ranges change while the MTRRs are off.
            if ((first && i != 0) || (!first && i != writes.size() - 1) || defaultWrites > 2) {
                return fail("MSR 0x2FF written outside the bracket order");
            }
            continue;
        }
        if (!written.insert(w.address).second) {
            return fail("MSR " + Hex(w.address) + " written twice");
        }
        if (IsFixedMsr(w.address)) {
            if (w.value == before.Read(uint32_t(w.address))) {
                return fail("fixed-range MSR " + Hex(w.address) + " rewritten unchanged");
            }
        } else if ((w.address & 1) == 0) {
            // Base MSRs have even numbers from 0x200 and each mask follows its base, so 0x206 is
            // the base of slot 3. The mask must be the very next MSR write.
            const uint32_t n = uint32_t(w.address - 0x200) / 2;
            if (i + 1 >= writes.size() || writes[i + 1]->address != w.address + 1) {
                return fail("slot " + std::to_string(n) + " base written without its mask");
            }
            // One half of the pair may keep its old value; rewriting both unchanged is the
            // failure.
            if (w.value == before.SlotBase(n) && writes[i + 1]->value == before.SlotMask(n)) {
                return fail("slot " + std::to_string(n) + " rewritten unchanged");
            }
        } else if (i == 0 || writes[i - 1]->address != w.address - 1) {
            return fail("mask MSR " + Hex(w.address) + " written without its base");
        }
    }
    const bool wrote = !writes.empty();
    stats.wrote += wrote ? 1 : 0;
    // Writes require exactly two accesses to MSR 0x2FF; without writes, the control registers must
    // not have been written either.
    if (wrote ? defaultWrites != 2 : p.CountKind(AccessKind::CrWrite) != 0) {
        return fail("the bracket was not entered exactly once around the writes");
    }
    if (wrote) {
        // CR0 is not compared with its old value: CD and NW must both be clear afterwards, even if
        // the case started with them set. CR4 and the interrupt flag must return to what they
        // were.
        if ((p.platform.cpu.cr0 & 0x60000000) != 0 || p.platform.cpu.cr4 != cr4Before ||
            p.platform.cpu.interruptsEnabled != interruptsBefore) {
            return fail("processor state not restored after the bracket");
        }
        if (after.Read(0x2FF) != (before.Read(0x2FF) | 0xC00)) {
            return fail("MSR 0x2FF ends as " + Hex(after.Read(0x2FF)));
        }
    }

    // The memory types: the old map with the request laid over it, everywhere.
    std::set<uint64_t> points = {0, q.base, q.base + q.length};
    for (uint64_t a = 0; a < OneMiB; a += FixedUnitAt(a)) {
        points.insert(a);
    }
    const uint64_t frame = (s.space - 1) & ~uint64_t(0xFFF);
    // Blocks from both states are needed: the old ones show a range that was lost, the new ones a
    // range that was covered by mistake.
    for (const sim::MtrrUnit* u : {&before, &after}) {
        for (uint32_t n = 0; n < u->SlotCount(); ++n) {
            if ((u->SlotMask(n) & 0x800) == 0) {
                continue;
            }
            const uint64_t m = u->SlotMask(n) & frame;
            const uint64_t base = u->SlotBase(n) & m;
            points.insert(base);
            points.insert(base + (~m & (s.space - 1)) + 1);
        }
    }
    for (uint64_t b : points) {
        for (uint64_t a : {b - 0x1000, b}) {
            // For address 0 the page before would wrap round to the top of the 64-bit range, so
            // only the address itself is tested.
            if (b < 0x1000 && a != b) {
                continue;
            }
            // A block or request may end exactly at the top of the address space; then only the
            // page before that edge exists.
            if (a >= s.space) {
                continue;
            }
            const bool inside = a >= q.base && a < q.base + q.length;
            const int want = inside ? int(q.type) : before.EffectiveType(a);
            const int got = after.EffectiveType(a);
            if (got != want) {
                return fail("address " + Hex(a) + " is " + sim::MemoryTypeName(got) + ", wanted " +
                            sim::MemoryTypeName(want));
            }
        }
    }

    // No block is left in the two highest slots while a lower slot is free (a request below
    // 1 MiB leaves the variable slots alone).
    if (q.base + q.length <= OneMiB) {
        return "";
    }
    bool lowerFree = false;
    for (uint32_t n = 0; n < usable; ++n) {
        lowerFree = lowerFree || (after.SlotMask(n) & 0x800) == 0;
    }
    // Once the slots are rewritten, the new map fits the usable slots, so the two highest
    // are left empty.
    bool slotsRewritten = false;
    for (const sim::TraceEntry* w : writes) {
        slotsRewritten = slotsRewritten || (w->address >= 0x200 && w->address < 0x200 + 2 * used);
    }
    // Blocks found in the two highest slots are accepted in one situation: every usable slot is
    // taken and this call wrote no slot.
    for (uint32_t n = usable; n < used && (lowerFree || slotsRewritten); ++n) {
        if (after.SlotMask(n) & 0x800) {
            return fail("slot " + std::to_string(n) + " used while a lower slot is free or " +
                        "after the slots were rewritten");
        }
    }
    return "";
}

} // namespace

std::string RunPropertyCase(MtrrTestPlatform& p, uint64_t seed, PropertyStats& stats) {
    // The multiplier is odd, so different seeds give different generator states, and neighbouring
    // seeds end up far apart.
    Rng r(seed * 0x9E3779B97F4A7C15ull + 1);
    Scenario s = MakeScenario(r);
    p.Reset(s.width, s.slots);
    p.SetDefaultType(s.defaultType);
    // The start values have CD and NW both clear, both set, or NW alone set. Varying them shows
    // that the bracket does not depend on a clean start.
    p.platform.cpu.cr0 = r.Pick({0x11u, 0x60000011u, 0x20000011u});
    p.platform.cpu.cr4 = r.Chance(50) ? 0xA0 : 0x20;
    p.platform.cpu.interruptsEnabled = r.Chance(50);
    ++stats.cases;

    std::string failure;
    // The scenario is passed for writing: this step may set malformed or beyond, which
    // ExpectedStatus reads for the requests that follow.
    MakeSlotState(p, s, r, stats, failure);
    if (!failure.empty()) {
        return "seed " + std::to_string(seed) + ": " + failure;
    }
    // Some overlaps of types have no defined result, shown here by a negative type. Such a state
    // would give the later comparisons no meaning, so it is reported as an error of the generator.
    // Malformed states are exempt.
    if (!s.malformed) {
        for (const sim::MemoryRangeType& m : p.mtrr().MemoryMap()) {
            if (m.type < 0) {
                return "seed " + std::to_string(seed) + ": generated an undefined state\n" +
                       p.mtrr().FormatMtrrState();
            }
        }
    }
    // The requests build on each other without a reset, so later ones meet slots that the module
    // itself has rearranged.
    for (uint64_t calls = 1 + r.Below(4); calls > 0; --calls) {
        failure = CheckCall(p, s, MakeRequest(r, s), stats);
        if (!failure.empty()) {
            return "seed " + std::to_string(seed) + ": " + failure;
        }
    }
    return "";
}

// The percentage relates to the calls the greedy planner fits and is printed as 0 when there are
// none, which avoids a division by zero.
std::string FormatStats(const PropertyStats& s) {
    std::ostringstream os;
    os << s.cases << " cases, " << s.calls << " calls: " << s.success << " succeeded (" << s.wrote
       << " wrote MSRs), " << s.outOfResources << " out of resources ("
       << s.outOfResourcesDisjointFits << " where a plain cover would have fitted), "
       << s.unsupported << " unsupported (" << s.beyondReadSlots << " for a block beyond slot 31), "
       << s.invalidParameter << " invalid, " << s.deviceError << " device error; " << s.fullStates
       << " calls on full slots\n"
       << "planners (" << MtrrPlannerName(MtrrBuildPlanner) << " built in) on " << s.planned
       << " calls: greedy fits " << s.greedyFits << ", exact fits " << s.exactFits
       << "; where both fit, exact uses fewer blocks on " << s.exactFewer << " ("
       << (s.greedyFits ? 100.0 * double(s.exactFewer) / double(s.greedyFits) : 0.0) << "%), "
       << s.exactBlocks << " blocks against " << s.greedyBlocks << ", largest gain "
       << s.largestGain << "; greedy refuses and exact fits " << s.refusedExactFits;
    return os.str();
}

} // namespace mtrrtest
