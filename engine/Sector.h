#pragma once

#include <cstdint>

// One group of equally sized, writable flash sectors as the boot loader's
// memory layout lists it (one entry per group, not per sector).
struct Sector
{
    uint32_t address = 0; // start of the group's first sector
    uint32_t size = 0;    // bytes per sector, unit applied
    uint16_t count = 0;   // sectors in the group
    char type = 0;        // DfuSe type letter; 'g' for every stored entry
};
