#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One group of equally sized, writable flash sectors as the boot loader's
// memory layout lists it (one entry per group, not per sector), and how an
// address finds its group.
// Thread: any; plain data.
struct Sector
{
    uint32_t address = 0; // start of the group's first sector
    uint32_t size = 0;    // bytes per sector, unit applied
    uint16_t count = 0;   // sectors in the group
    char type = 0;        // DfuSe type letter; 'g' for every stored entry

    // One past the group's last byte, in 64 bits: a group may end exactly at
    // the top of the 32-bit address space.
    uint64_t end() const { return address + uint64_t (count) * size; }

    // Index of the group that holds `byte` (start <= byte < end); the list's
    // size when none does: below the first group, in a gap, past the last.
    // Only a group with at least one sector of at least one byte holds an
    // address, so stepping on by the found group's sector size always moves.
    static size_t groupHolding (const std::vector<Sector>& groups, uint32_t byte)
    {
        for (size_t i = 0; i < groups.size(); ++i)
            if (byte >= groups[i].address && byte < groups[i].end())
                return i;
        return groups.size();
    }
};
