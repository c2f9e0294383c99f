#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The device's own reading of a DfuSe memory-layout string
// ("@Internal Flash  /0x08000000/04*016Kg,01*064Kg"): the segments and sector
// groups that the simulated memory is built from. Tolerant as firmware is:
// it keeps what it could read before anything malformed and drops the rest.
// A pure function; any thread.
namespace dfusim
{

struct LayoutGroup
{
    uint32_t address = 0;  // start of the group's first sector
    uint32_t count = 0;    // sectors in the group
    uint32_t size = 0;     // bytes per sector, unit applied
    uint8_t access = 0;    // type letter - 'a' + 1: readable 1, erasable 2, writable 4
};

class MemoryLayout
{
public:
    // Unit ' ' and 'B' are bytes, 'K' KiB, 'M' MiB; no unit at all (the type
    // letter right after the size) is bytes too. A group whose sectors
    // would run past the 32-bit address space ends the parse.
    static std::vector<LayoutGroup> parse (const std::string& layout);
};

} // namespace dfusim
