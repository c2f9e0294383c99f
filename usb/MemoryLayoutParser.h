#pragma once

#include "Sector.h"

#include <vector>

// Turns a DfuSe memory-layout text ("@Internal Flash  /0x08000000/064*0002Kg")
// into its writable sector groups. Groups of other types are not kept but
// still move the running address, so every kept group carries its true start.
// Thread: any; a pure function over the text.
struct MemoryLayoutParser
{
    // Appends every group of type 'g' to `sectors` (entries appended before a
    // failure stay). True when the text has a header, a first segment head and
    // at least one group of any type, every group's unit is B, K or M, every
    // group lies inside the 32-bit address space and no two groups overlap.
    static bool parse (const char* text, std::vector<Sector>& sectors);
};
