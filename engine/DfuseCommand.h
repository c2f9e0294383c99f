#pragma once

#include <cstdint>

// One DfuSe command as it travels in a DFU_DNLOAD with block number 0: the
// command code, then a little-endian address, and how many of the five bytes
// go out.
struct DfuseCommand
{
    static constexpr uint8_t setAddressPointer = 0x21;
    static constexpr uint8_t erase = 0x41;

    uint8_t bytes[5] = {};
    uint8_t length = 0;

    static DfuseCommand withAddress (uint8_t code, uint32_t address)
    {
        return { { code, uint8_t (address), uint8_t (address >> 8), uint8_t (address >> 16), uint8_t (address >> 24) }, 5 };
    }
};
