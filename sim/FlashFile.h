#pragma once

#include "DeviceProfile.h"
#include "FlashMemory.h"

#include <cstdint>
#include <string>
#include <vector>

// The file that keeps one instrument's flash from one run of a program to the
// next: the raw bytes of its flash (the first contiguous memory of its first
// alternate setting) from the flash's first address, exactly as many as the
// flash holds. It is replaced through a temporary file and a rename, so that a
// run cut off while writing leaves the old contents whole.
// Thread: any; the caller keeps two writers of one file apart.
namespace dfusim
{

class FlashFile
{
public:
    // The flash of a memory, or of the memory a profile describes: the first
    // segment of alternate setting 0. False when there is none.
    static bool flashOf (const FlashMemory& memory, FlashMemory::Segment& flash);
    static bool flashOf (const DeviceProfile& profile, FlashMemory::Segment& flash);

    enum class ReadResult
    {
        Loaded,   // `bytes` holds the flash as the file keeps it
        Missing,  // no file yet: a fresh instrument
        Failed    // `error` says why (unreadable, or not the flash's size)
    };
    static ReadResult read (const std::string& path, const FlashMemory::Segment& flash, std::vector<uint8_t>& bytes,
                            std::string& error);

    // Replaces the file with `bytes`. False, with the reason in `error`, when
    // it cannot; the file then keeps what it held.
    static bool write (const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);
};

} // namespace dfusim
