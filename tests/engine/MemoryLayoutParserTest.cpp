#include "MemoryLayoutParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct Group
{
    uint32_t address, size;
    uint16_t count;
};

struct LayoutCase
{
    const char* text;
    bool ok;
    std::vector<Group> groups;
};

const LayoutCase layouts[] = {
    { "@Flash /0x08000000/64*02Kg", true, { { 0x08000000, 2048, 64 } } },
    { "@Internal Flash  /0x08000000/064*0002Kg", true, { { 0x08000000, 2048, 64 } } },
    { "@Flash /0x08000000/04*016Kg,01*064Kg", true, { { 0x08000000, 16384, 4 }, { 0x08010000, 65536, 1 } } },
    { "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", true,
      { { 0x08000000, 16384, 4 }, { 0x08010000, 65536, 1 }, { 0x08020000, 131072, 7 } } },
    // A read-only group is not kept but moves the address on.
    { "@Flash /0x08000000/02*001Ka,62*001Kg", true, { { 0x08000800, 1024, 62 } } },
    // A '/' after a group starts a new segment.
    { "@Mem /0x08000000/02*016Kg/0x20000000/01*064Kg", true, { { 0x08000000, 16384, 2 }, { 0x20000000, 65536, 1 } } },
    { "@Flash /0x08000000/256*128Bg", true, { { 0x08000000, 128, 256 } } },
    { "@Flash /0x08000000/01*001Mg", true, { { 0x08000000, 1048576, 1 } } },
    // Groups of another type count as read, even when none is kept.
    { "@Flash /0x08000000/16*1Ka", true, {} },
    { "@Option Bytes  /0x1FFFF800/01*016 e", false, {} }, // a space is no unit
    { "@Flash /0x08000000/64*2Xg", false, {} },
    { "@Flash /0x08000000/64*2 g", false, {} },
    // A bad unit ends the parse; groups kept before it stay.
    { "@Flash /0x08000000/04*016Kg,01*064Xg", false, { { 0x08000000, 16384, 4 } } },
    { "Flash /0x08000000/64*02Kg", false, {} },          // no '@'
    { "@Flash 0x08000000 64*02Kg", false, {} },          // header without '/'
    { "@/0x08000000/64*02Kg", false, {} },               // empty name
    { "@Flash /64*02Kg", false, {} },                    // no segment head
    { "@Flash /0x08000000/", false, {} },                // segment without a group
    { "", false, {} },
    // Layouts that cannot be true are refused whole, however much of them was read.
    { "@x/0x08000000/9999*9999Mg", false, {} },             // a sector of 9999 MB: more than 4 GB
    { "@Flash /0x08000000/9999*1Mg", false, {} },           // 9999 sectors of 1 MB: a group of 9.8 GB
    { "@Flash /0x08000000/04*016Kg,4096*1Mg", false,        // the second group alone fills 4 GB
      { { 0x08000000, 16384, 4 } } },
    { "@Flash /0xFFFF0000/2*64Kg", false, {} },             // ends 64 KB past the 4 GB line
    { "@Flash /0xFFFF0000/1*64Kg", true,                    // ends exactly on it
      { { 0xFFFF0000, 65536, 1 } } },
    { "@Flash /0xFFFF0000/1*64Kg,1*1Kg", false,             // the next group would start at 4 GB
      { { 0xFFFF0000, 65536, 1 } } },
    { "@Mem /0x08000000/64*02Kg/0x08010000/16*02Kg", false, // the second segment lies inside the first
      { { 0x08000000, 2048, 64 } } },
    { "@Mem /0x08000000/02*001Ka/0x08000000/62*001Kg", false, {} }, // writable over read-only
    { "@Mem /0x08000000/02*016Kg/0x08008000/01*064Kg", true, // adjacent segments do not overlap
      { { 0x08000000, 16384, 2 }, { 0x08008000, 65536, 1 } } },
    { "@Flash /0x08000000/00*02Kg,64*02Kg", true,           // an empty group overlaps nothing
      { { 0x08000000, 2048, 0 }, { 0x08000000, 2048, 64 } } },
    // Text after the last group that is neither group nor segment ends the parse.
    { "@Flash /0x08000000/64*02Kg trailing", true, { { 0x08000000, 2048, 64 } } },
};
} // namespace

TEST (MemoryLayoutParser, KeepsEachWritableGroupWithItsTrueStartAndFailsOnMalformedText)
{
    for (const LayoutCase& c : layouts)
    {
        SCOPED_TRACE (c.text);
        std::vector<Sector> sectors;
        EXPECT_EQ (MemoryLayoutParser::parse (c.text, sectors), c.ok);
        ASSERT_EQ (sectors.size(), c.groups.size());
        for (size_t i = 0; i < sectors.size(); ++i)
        {
            EXPECT_EQ (sectors[i].address, c.groups[i].address) << "group " << i;
            EXPECT_EQ (sectors[i].size, c.groups[i].size) << "group " << i;
            EXPECT_EQ (sectors[i].count, c.groups[i].count) << "group " << i;
            EXPECT_EQ (sectors[i].type, 'g') << "group " << i;
        }
    }
}

TEST (MemoryLayoutParser, AppendsToTheListWithoutClearingIt)
{
    std::vector<Sector> sectors { { 0x20000000, 1, 1, 'g' } };
    ASSERT_TRUE (MemoryLayoutParser::parse ("@Flash /0x08000000/64*02Kg", sectors));
    ASSERT_EQ (sectors.size(), 2u);
    EXPECT_EQ (sectors[0].address, 0x20000000u);
    EXPECT_EQ (sectors[1].address, 0x08000000u);
}
