#pragma once

#include "Sector.h"

#include <vector>

// Turns a DfuSe memory-layout text ("@Internal Flash  /0x08000000/064*0002Kg")
// into its writable sector groups. Groups of other types are not kept but
// still move the running address, so every kept group carries its true start.
// A text that describes no real memory is refused whole, so that whoever steps
// through the groups always moves on by at least one sector.
// Thread: any; a pure function over the text.
struct MemoryLayoutParser
{
    // Appends every group of type 'g' to `sectors` (entries appended before a
    // failure stay). True when the text has a header, a first segment head and
    // at least one group of any type, and every group read has sectors (a
    // count of 1 to 65535) of a size from 1 byte to 4 GB - 1 in unit B, K or M
    // (or none, for bytes: a type letter right after the size, then ',', '/'
    // or the end), lies inside the 32-bit address space, and starts at or
    // after the end of the group before it (segments in ascending order,
    // nothing overlapping).
    // Numbers may have leading zeros and white space, never a sign; a number
    // too large for its field fails the parse instead of wrapping. Text after
    // the last whole group (a group cut short included) ends the layout.
    static bool parse (const char* text, std::vector<Sector>& sectors);
};
