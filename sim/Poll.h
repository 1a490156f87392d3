// A loop polling one register, found in a sequence of recorded accesses. Header only and free
// of the simulator's types, so that the trace (sim/Trace.cpp) and the views of a saved report
// (tools/socsim/) fold the same loops, each over its own record of an access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// A loop polling one register: its reads (runs counted whole), with nothing between them but
// pauses; the values may change (a timer counting).
struct Poll {
    size_t first = 0, last = 0; // entries: the first and the last read
    uint64_t reads = 0, pauses = 0;
    uint64_t unchangedAtEnd = 0; // reads at the end that gave the last value
};

// The poll that starts at entries[at], if one does (at least minReads reads). `Is` answers for
// an entry: IsRead (a memory or I/O read), SamePlace (the same kind, width, address and
// device), IsPause, IsObserved (a RAM access, which breaks no poll), Count, Value, and for an
// entry that stands for a folded poll, Pauses (folded into it), LastValue and EachReadChanges.
template <class Entry, class Is>
std::optional<Poll> FindPoll(const std::vector<Entry>& entries, size_t at, uint64_t minReads,
                             const Is& is) {
    const Entry& first = entries[at];
    if (!is.IsRead(first)) {
        return std::nullopt;
    }
    Poll p;
    p.first = p.last = at;
    for (size_t j = at; j < entries.size(); ++j) {
        const Entry& e = entries[j];
        if (is.SamePlace(e, first)) {
            p.reads += is.Count(e);
            p.pauses += is.Pauses(e);
            if (is.EachReadChanges(e)) {
                p.unchangedAtEnd = 1; // each reading differs from the one before
            } else {
                p.unchangedAtEnd = is.Value(e) == is.LastValue(entries[p.last]) && j != at
                                       ? p.unchangedAtEnd + is.Count(e)
                                       : is.Count(e);
            }
            p.last = j;
        } else if (is.IsPause(e)) {
            p.pauses += is.Count(e);
        } else if (!is.IsObserved(e)) {
            break;
        }
    }
    if (p.reads < minReads) {
        return std::nullopt;
    }
    // Pauses after the last read belong to what follows.
    for (size_t j = p.last + 1;
         j < entries.size() && (is.IsPause(entries[j]) || is.IsObserved(entries[j])); ++j) {
        if (is.IsPause(entries[j])) {
            p.pauses -= is.Count(entries[j]);
        }
    }
    return p;
}

} // namespace sim
