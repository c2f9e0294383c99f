#include "MemoryLayoutParser.h"

#include <cstdio>

namespace
{
// Each pattern ends in %n, which is reached only when the whole pattern
// matched; -1 therefore means "no match".
bool readSegmentHead (const char*& position, uint32_t& address)
{
    unsigned int value = 0;
    int consumed = -1;
    std::sscanf (position, "0x%x/%n", &value, &consumed);
    if (consumed < 0)
        return false;
    address = value;
    position += consumed;
    return true;
}

bool applyUnit (char unit, uint64_t& size)
{
    switch (unit)
    {
        case 'B': return true;
        case 'K': size <<= 10; return true;
        case 'M': size <<= 20; return true;
        default: return false;
    }
}

constexpr uint64_t addressSpaceEnd = uint64_t (1) << 32;

// A memory range of the layout, end excluded, in 64 bits so that nothing wraps.
struct Extent
{
    uint64_t start, end;
    bool overlaps (const Extent& other) const { return start < other.end && other.start < end; }
};
} // namespace

bool MemoryLayoutParser::parse (const char* text, std::vector<Sector>& sectors)
{
    const char* position = text;

    int consumed = -1;
    std::sscanf (position, "@%*[^/]/%n", &consumed);
    if (consumed < 0)
        return false;
    position += consumed;

    uint32_t segmentStart = 0;
    if (! readSegmentHead (position, segmentStart))
        return false;
    uint64_t address = segmentStart;

    // Every group read so far: a layout whose groups overlap describes no
    // real memory, and erasing by it could hit sectors twice or out of turn.
    std::vector<Extent> extents;
    bool anyGroup = false;
    for (;;)
    {
        unsigned short count = 0;
        unsigned int size = 0;
        char unit = 0, type = 0;
        int groupEnd = -1, separatorsEnd = -1;
        // The separator run may be missing (the last group of the text); the
        // first %n still tells where the group itself ends.
        const int fields = std::sscanf (position, "%hu*%u%c%c%n%*[,/]%n",
                                        &count, &size, &unit, &type, &groupEnd, &separatorsEnd);
        if (fields == 4)
        {
            uint64_t sectorSize = size;
            if (! applyUnit (unit, sectorSize))
                return false;
            // A group that does not fit the 32-bit address space (a sector,
            // the group or its end) would wrap around to low addresses.
            const Extent group { address, address + uint64_t (count) * sectorSize };
            if (sectorSize >= addressSpaceEnd || group.start >= addressSpaceEnd || group.end > addressSpaceEnd)
                return false;
            for (const Extent& other : extents)
                if (group.overlaps (other))
                    return false;
            extents.push_back (group);
            if (type == 'g')
                sectors.push_back ({ uint32_t (group.start), uint32_t (sectorSize), count, type });
            address = group.end;
            anyGroup = true;
            position += separatorsEnd >= 0 ? separatorsEnd : groupEnd;
            continue;
        }
        if (! readSegmentHead (position, segmentStart))
            break;
        address = segmentStart;
    }
    return anyGroup;
}
