/*
 * Models memory as a list of sectors sorted by alternate setting and address, plus a list of
 * merged segments. find turns an address into a sector index, walk uses it to cut a byte range
 * into one piece per sector, and the range check, program, read and raw calls are built on walk.
 * find searches by halves and so depends on the order that addLayout restores after adding
 * sectors. An empty `bytes` stands for a sector full of 0xFF; the first write to it allocates the
 * whole sector.
 */
#include "FlashMemory.h"

#include "MemoryLayout.h"

#include <algorithm>
#include <tuple>

namespace dfusim
{

void FlashMemory::addLayout (int alt, const std::string& layout)
{
    // A layout that lists absurd amounts of memory is cut off rather than
    // making the simulator allocate bookkeeping for millions of sectors.
    constexpr size_t maxSectors = 1u << 20;
    for (const LayoutGroup& group : MemoryLayout::parse (layout))
    {
        if (group.count == 0)
            continue;
        // A group that starts where the last segment of the same alt ends extends it: after 4
        // sectors of 0x4000 from 0x08000000, a group at 0x08010000 joins, one at 0x08020000 opens
        // a new segment.
        if (! segmentList.empty() && segmentList.back().alt == alt
            && segmentList.back().address + segmentList.back().length == group.address)
            segmentList.back().length += static_cast<uint64_t> (group.size) * group.count;
        else
            segmentList.push_back (Segment { alt, group.address, static_cast<uint64_t> (group.size) * group.count });
        for (uint32_t i = 0; i < group.count && sectors.size() < maxSectors; ++i)
        {
            Sector sector;
            sector.alt = alt;
            sector.address = group.address + i * group.size;
            sector.size = group.size;
            sector.access = group.access;
            sectors.push_back (std::move (sector));
        }
    }
    // Layouts may be added in any order of alt and address, and find needs the sorted order for
    // its binary search. Sector indices from before this call may no longer fit.
    std::stable_sort (sectors.begin(), sectors.end(), [] (const Sector& a, const Sector& b) {
        return std::tie (a.alt, a.address) < std::tie (b.alt, b.address);
    });
}

long FlashMemory::find (int alt, uint32_t address) const
{
    if (alt < 0)
    {
        // Without an alt the sort order is no help, so this scans. Where two settings list the
        // same address, the lowest alt wins.
        for (size_t i = 0; i < sectors.size(); ++i)
            if (address >= sectors[i].address && address - sectors[i].address < sectors[i].size)
                return static_cast<long> (i);
        return -1;
    }
    // Last sector of `alt` starting at or below `address`.
    auto it = std::upper_bound (sectors.begin(), sectors.end(), std::make_pair (alt, address),
                                [] (const std::pair<int, uint32_t>& key, const Sector& s) {
                                    return std::tie (key.first, key.second) < std::tie (s.alt, s.address);
                                });
    if (it == sectors.begin())
        return -1;
    --it;
    // The predecessor may belong to a lower alt or end before `address`. With 0x4000-byte sectors
    // at 0x0000 and 0x4000, address 0x5000 lies 0x1000 into the second and hits; 0x8000 lies
    // 0x4000 past its start and misses.
    if (it->alt != alt || address - it->address >= it->size)
        return -1;
    return static_cast<long> (it - sectors.begin());
}

// `visit` receives the sector index, the offset in that sector, the offset in the caller's buffer
// and the byte count. With 0x400-byte sectors from 0, address 0x300 and length 0x200 give (0,
// 0x300, 0, 0x100) and (1, 0, 0x100, 0x100). False may come after some visits, so callers that
// must not do half the work check with inRange first. A length of 0 succeeds without looking at
// the address.
template <typename Visit>
bool FlashMemory::walk (int alt, uint32_t address, size_t length, uint8_t access, Visit visit) const
{
    uint64_t at = address;
    const uint64_t end = static_cast<uint64_t> (address) + length;
    while (at < end)
    {
        // `at` has 64 bits so that a range running past the 32-bit address space ends here instead
        // of wrapping to address 0 in the cast below.
        if (at > 0xFFFFFFFFull)
            return false;
        const long index = find (alt, static_cast<uint32_t> (at));
        if (index < 0)
            return false;
        const Sector& sector = sectors[static_cast<size_t> (index)];
        if ((sector.access & access) != access)
            return false;
        const uint64_t sectorEnd = static_cast<uint64_t> (sector.address) + sector.size;
        const uint64_t chunkEnd = std::min (end, sectorEnd);
        visit (static_cast<size_t> (index), static_cast<size_t> (at - sector.address),
               static_cast<size_t> (at - address), static_cast<size_t> (chunkEnd - at));
        at = chunkEnd;
    }
    return true;
}

uint32_t FlashMemory::sectorSizeAt (int alt, uint32_t address) const
{
    // find would take a negative alt as "any setting".
    if (alt < 0)
        return 0;
    const long index = find (alt, address);
    return index < 0 ? 0 : sectors[static_cast<size_t> (index)].size;
}

bool FlashMemory::inRange (int alt, uint32_t address, size_t length, uint8_t access) const
{
    if (alt < 0)
        return false;
    return walk (alt, address, length, access, [] (size_t, size_t, size_t, size_t) {});
}

FlashMemory::Result FlashMemory::erase (int alt, uint32_t address, uint32_t& erasedBytes)
{
    erasedBytes = 0;
    if (alt < 0)
        return Result::OutOfRange;
    const long index = find (alt, address);
    if (index < 0)
        return Result::OutOfRange;
    Sector& sector = sectors[static_cast<size_t> (index)];
    if ((sector.access & erasable) == 0)
        return Result::NotAllowed;
    // Set for a protected sector too, so the result does not show that its contents stayed.
    erasedBytes = sector.size;
    if (! sector.isProtected)
        sector.bytes = {};
    return Result::Ok;
}

FlashMemory::Result FlashMemory::massErase (int alt)
{
    bool any = false;
    for (Sector& sector : sectors)
    {
        if (sector.alt != alt || (sector.access & erasable) == 0)
            continue;
        any = true;
        if (! sector.isProtected)
            sector.bytes = {};
    }
    // NotAllowed also covers an alt with no sectors; erasable sectors that are all protected still
    // give Ok.
    return any ? Result::Ok : Result::NotAllowed;
}

FlashMemory::Result FlashMemory::program (int alt, uint32_t address, const uint8_t* data, size_t length)
{
    // Two checks tell a missing sector from a forbidden one, and both run before the first byte
    // changes, so a refused call writes nothing.
    if (! inRange (alt, address, length, 0))
        return Result::OutOfRange;
    if (! inRange (alt, address, length, writable))
        return Result::NotAllowed;
    walk (alt, address, length, writable, [&] (size_t index, size_t offset, size_t from, size_t count) {
        Sector& sector = const_cast<Sector&> (sectors[index]);
        if (sector.isProtected)
            return;
        if (sector.bytes.empty())
            sector.bytes.assign (sector.size, 0xFF);
        // Programming 0x3C over 0xF0 leaves 0x30; getting 0x3C takes an erase first.
        for (size_t i = 0; i < count; ++i)
            sector.bytes[offset + i] &= data[from + i]; // flash can only clear bits
    });
    return Result::Ok;
}

FlashMemory::Result FlashMemory::read (int alt, uint32_t address, uint8_t* out, size_t length) const
{
    if (! inRange (alt, address, length, 0))
        return Result::OutOfRange;
    // Bytes ahead of a sector that is not readable are already in `out` when NotAllowed is
    // returned.
    const bool ok = walk (alt, address, length, readable, [&] (size_t index, size_t offset, size_t from, size_t count) {
        const Sector& sector = sectors[index];
        for (size_t i = 0; i < count; ++i)
            out[from + i] = sector.bytes.empty() ? 0xFF : sector.bytes[offset + i];
    });
    return ok ? Result::Ok : Result::NotAllowed;
}

bool FlashMemory::rawRead (uint32_t address, size_t length, std::vector<uint8_t>& out) const
{
    const long first = find (-1, address);
    if (first < 0)
        return false;
    // The first sector's alt holds for the whole range, so the read does not run on into memory
    // that only another setting lists.
    const int alt = sectors[static_cast<size_t> (first)].alt;
    out.assign (length, 0xFF);
    return walk (alt, address, length, 0, [&] (size_t index, size_t offset, size_t from, size_t count) {
        const Sector& sector = sectors[index];
        if (! sector.bytes.empty())
            std::copy_n (sector.bytes.begin() + static_cast<long> (offset), count, out.begin() + static_cast<long> (from));
    });
}

bool FlashMemory::rawWrite (uint32_t address, const uint8_t* data, size_t length)
{
    const long first = find (-1, address);
    if (first < 0)
        return false;
    const int alt = sectors[static_cast<size_t> (first)].alt;
    // Checked up front, so that a range with a gap changes nothing.
    if (! inRange (alt, address, length, 0))
        return false;
    walk (alt, address, length, 0, [&] (size_t index, size_t offset, size_t from, size_t count) {
        Sector& sector = const_cast<Sector&> (sectors[index]);
        if (sector.bytes.empty())
            sector.bytes.assign (sector.size, 0xFF);
        // A plain copy, which can also set bits that program could only clear.
        std::copy_n (data + from, count, sector.bytes.begin() + static_cast<long> (offset));
    });
    return true;
}

bool FlashMemory::setProtected (uint32_t address, bool isProtected)
{
    const long index = find (-1, address);
    if (index < 0)
        return false;
    sectors[static_cast<size_t> (index)].isProtected = isProtected;
    return true;
}

} // namespace dfusim
