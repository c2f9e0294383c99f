// libFuzzer target: the DfuSe memory-layout parser over arbitrary bytes.
//
// Each input is taken as the layout text twice: whole (any length, for the
// parser itself) and as the real read path hands it over (at most the 126
// characters a USB string descriptor carries, in a zeroed 128-byte buffer).
// Besides the sanitizers, it checks what every caller relies on: only groups
// of type 'g' are kept; every kept group has sectors of at least one byte,
// lies inside the 32-bit address space and starts at or after the end of the
// one before (so none overlaps another); the kept groups read back unchanged
// from a canonical text built from them; and an erase pass over an accepted
// layout, stepped as the engine steps it with the engine's own group lookup,
// ends within one erase per sector.

#include "MemoryLayoutParser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "layout fuzzer: %s\n", what);
        std::abort();
    }
}

size_t countOf (const char* text, char wanted)
{
    size_t n = 0;
    for (; *text != 0; ++text)
        n += *text == wanted ? 1 : 0;
    return n;
}

// One segment per kept group, sizes in bytes: the plainest text that must
// give the same groups.
std::string canonicalText (const std::vector<Sector>& sectors)
{
    std::string text = "@Canonical/";
    char buffer[64];
    for (const Sector& s : sectors)
    {
        std::snprintf (buffer, sizeof (buffer), "0x%08X/%u*%uBg/", unsigned (s.address), unsigned (s.count),
                       unsigned (s.size));
        text += buffer;
    }
    return text;
}

bool sameGroups (const std::vector<Sector>& a, const std::vector<Sector>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].address != b[i].address || a[i].size != b[i].size || a[i].count != b[i].count
            || a[i].type != b[i].type)
            return false;
    return true;
}

// The erase steps of an update as large as the layout can take (the writable
// groups without a gap from the first group's start, as initialising demands):
// each step erases the sector at the first group's start plus the position
// and moves on by that sector's size, as STM32USBUpdater::stepErase does.
void checkErasePass (const std::vector<Sector>& sectors)
{
    uint64_t imageSize = 0, sectorCount = 0, end = sectors.front().address;
    for (const Sector& s : sectors)
    {
        if (s.address != end)
            break;
        imageSize += uint64_t (s.count) * s.size;
        sectorCount += s.count;
        end = s.end();
    }
    // The image size is 32 bits wide; the engine never gets a larger one.
    imageSize = std::min<uint64_t> (imageSize, 0xFFFFFFFF);

    uint64_t position = 0, steps = 0;
    while (position < imageSize)
    {
        check (++steps <= sectorCount, "the erase pass takes more steps than there are sectors");
        const uint32_t target = uint32_t (sectors.front().address + position);
        const size_t group = Sector::groupHolding (sectors, target);
        check (group < sectors.size(), "the erase pass reaches an address no group holds");
        const Sector& s = sectors[group];
        check ((target - s.address) % s.size == 0, "an erase step lands inside a sector");
        position += s.size;
    }
}

void parseAndCheck (const char* text)
{
    std::vector<Sector> sectors;
    const bool ok = MemoryLayoutParser::parse (text, sectors);

    // Every kept group came from one "count*size" of the text.
    check (sectors.size() <= countOf (text, '*'), "more groups than '*' in the text");
    for (const Sector& s : sectors)
        check (s.type == 'g', "a group of another type than 'g' was kept");

    // Every kept group is memory, lies inside the 32-bit address space, and
    // apart from every other: nothing wraps around to low addresses.
    for (size_t i = 0; i < sectors.size(); ++i)
    {
        check (sectors[i].count > 0 && sectors[i].size > 0, "a kept group holds no byte");
        const uint64_t start = sectors[i].address, end = start + uint64_t (sectors[i].count) * sectors[i].size;
        check (end == sectors[i].end(), "a group's end is not its start plus its sectors");
        check (end <= (uint64_t (1) << 32), "a kept group reaches past the 32-bit address space");
        check (i == 0 || start >= sectors[i - 1].end(), "a kept group starts below the end of the one before");
        for (size_t j = 0; j < i; ++j)
        {
            const uint64_t otherStart = sectors[j].address;
            const uint64_t otherEnd = otherStart + uint64_t (sectors[j].count) * sectors[j].size;
            check (! (start < otherEnd && otherStart < end), "two kept groups overlap");
        }
    }

    std::vector<Sector> again;
    check (MemoryLayoutParser::parse (text, again) == ok && sameGroups (sectors, again), "parse is not repeatable");

    if (ok && ! sectors.empty())
    {
        std::vector<Sector> canonical;
        const std::string text2 = canonicalText (sectors);
        check (MemoryLayoutParser::parse (text2.c_str(), canonical), "canonical text of a good layout fails");
        check (sameGroups (sectors, canonical), "canonical text gives other groups");
        checkErasePass (sectors);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The parser on its own: the whole input, exactly as long as it is, so
    // that a read past the terminator is caught.
    std::vector<char> whole (data, data + size);
    whole.push_back (0);
    parseAndCheck (whole.data());

    // The read path: libusb ends the text with a zero inside the buffer, and a
    // descriptor carries at most 126 characters.
    char buffer[128] = {};
    std::memcpy (buffer, data, size < 126 ? size : 126);
    parseAndCheck (buffer);
    return 0;
}
