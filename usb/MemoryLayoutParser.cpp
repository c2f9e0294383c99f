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

bool applyUnit (char unit, uint32_t& size)
{
    switch (unit)
    {
        case 'B': return true;
        case 'K': size <<= 10; return true;
        case 'M': size <<= 20; return true;
        default: return false;
    }
}
} // namespace

bool MemoryLayoutParser::parse (const char* text, std::vector<Sector>& sectors)
{
    const char* position = text;

    int consumed = -1;
    std::sscanf (position, "@%*[^/]/%n", &consumed);
    if (consumed < 0)
        return false;
    position += consumed;

    uint32_t address = 0;
    if (! readSegmentHead (position, address))
        return false;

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
            uint32_t sectorSize = size;
            if (! applyUnit (unit, sectorSize))
                return false;
            if (type == 'g')
                sectors.push_back ({ address, sectorSize, count, type });
            address += uint32_t (count) * sectorSize;
            anyGroup = true;
            position += separatorsEnd >= 0 ? separatorsEnd : groupEnd;
            continue;
        }
        if (! readSegmentHead (position, address))
            break;
    }
    return anyGroup;
}
