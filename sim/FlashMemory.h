#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The memories of one simulated boot loader, one set of sectors per DFU
// alternate setting, with flash rules: erased bytes read 0xFF, programming
// only clears bits, protected sectors silently ignore erase and write.
// Sectors hold no bytes until first written, so large layouts cost nothing.
// Not thread-safe: the owning device serialises access.
namespace dfusim
{

class FlashMemory
{
public:
    enum class Result
    {
        Ok,
        OutOfRange,   // not wholly inside the alternate setting's memory
        NotAllowed    // the sector's type forbids the access (read, erase or write)
    };

    // A contiguous run of sectors as the layout lists it.
    struct Segment
    {
        int alt = 0;
        uint32_t address = 0;
        uint64_t length = 0;
    };

    static constexpr uint8_t readable = 1, erasable = 2, writable = 4;

    // Adds the memory that `layout` describes to alternate setting `alt`.
    void addLayout (int alt, const std::string& layout);

    // Size of the sector holding `address` in `alt`, 0 when there is none.
    uint32_t sectorSizeAt (int alt, uint32_t address) const;
    bool inRange (int alt, uint32_t address, size_t length, uint8_t access) const;

    // Erases the sector holding `address`; `erasedBytes` receives its size.
    Result erase (int alt, uint32_t address, uint32_t& erasedBytes);
    // Erases every erasable sector of `alt`.
    Result massErase (int alt);
    Result program (int alt, uint32_t address, const uint8_t* data, size_t length);
    Result read (int alt, uint32_t address, uint8_t* out, size_t length) const;

    // Raw access across all alternate settings, ignoring types and protection.
    bool rawRead (uint32_t address, size_t length, std::vector<uint8_t>& out) const;
    bool rawWrite (uint32_t address, const uint8_t* data, size_t length);
    bool setProtected (uint32_t address, bool isProtected);

    const std::vector<Segment>& segments() const { return segmentList; }

private:
    struct Sector
    {
        int alt = 0;
        uint32_t address = 0;
        uint32_t size = 0;
        uint8_t access = 0;
        bool isProtected = false;
        std::vector<uint8_t> bytes; // empty while erased
    };

    // Index of the sector of `alt` holding `address` (any alt when alt < 0), or -1.
    long find (int alt, uint32_t address) const;
    // Walks [address, address + length) sector by sector; false when a byte
    // has no sector of `alt` or its sector lacks `access`.
    template <typename Visit>
    bool walk (int alt, uint32_t address, size_t length, uint8_t access, Visit visit) const;

    std::vector<Sector> sectors; // sorted by (alt, address)
    std::vector<Segment> segmentList;
};

} // namespace dfusim
