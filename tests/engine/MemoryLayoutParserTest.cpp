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
    { "@Flash /0x08000000/00*02Kg,64*02Kg", false, {} },    // an empty group is no memory, though it overlaps nothing
    // Text after the last group that is neither group nor segment ends the parse.
    { "@Flash /0x08000000/64*02Kg trailing", true, { { 0x08000000, 2048, 64 } } },
};
// A size without a unit letter is in bytes: a type letter right after the
// digits, then a separator or the end. Anything else after the digits is still
// a unit, and a wrong one.
const LayoutCase withoutUnit[] = {
    { "@Flash /0x08000000/1536*128g", true, { { 0x08000000, 128, 1536 } } },
    { "@Flash /0x08000000/4*16g,2*1Kg", true, { { 0x08000000, 16, 4 }, { 0x08000040, 1024, 2 } } },
    { "@Flash /0x08000000/4*512a,62*1Kg", true, { { 0x08000800, 1024, 62 } } },          // moves the address by bytes
    { "@Mem /0x08000000/64*2048g/0x20000000/1*64Kg", true, { { 0x08000000, 2048, 64 }, { 0x20000000, 65536, 1 } } },
    { "@Flash /0x08000000/64*2Kg,16*128e", true, { { 0x08000000, 2048, 64 } } },
    { "@Flash /0x08000000/1*0g", false, {} },                                              // still no memory
    { "@Flash /0x08000000/64*2gg", false, {} },                                            // 'g' as the unit
    { "@Flash /0x08000000/64*2g trailing", false, {} },
    { "@Flash /0x08000000/64*2G", false, {} },                                             // not a type letter
    { "@Flash /0x08000000/64*2h", false, {} },
    { "@Flash /0x08000000/64*2 ", false, {} },
};
// Layouts that describe no real memory. Stepping through any of them would
// not end, or would erase and write where no sector is: each is refused
// whole, also where the groups before the fault are fine (those stay kept).
const LayoutCase noRealMemory[] = {
    // Groups without sectors, or with sectors of no size, of any type.
    { "@Flash /0x08000000/1*0Kg", false, {} },
    { "@Flash /0x08000000/0*128Kg", false, {} },
    { "@Flash /0x08000000/01*00Mg", false, {} },
    { "@Flash /0x08000000/64*02Kg,0*128Kg", false, { { 0x08000000, 2048, 64 } } },
    { "@Flash /0x08000000/64*02Kg,1*000Bg", false, { { 0x08000000, 2048, 64 } } },
    { "@Flash /0x08000000/0*02Ka,64*02Kg", false, {} },
    { "@Flash /0x08000000/1*0Ke,64*02Kg", false, {} },
    { "@Internal Flash /0x08000000/64*02Kg/0x08000000/1*0Kg", false, { { 0x08000000, 2048, 64 } } },
    { "@Internal Flash /0x08000000/64*02Kg/0x08000000/0*128Kg", false, { { 0x08000000, 2048, 64 } } },
    // Segments out of order: a later one starts below the end of the one before.
    { "@Mem /0x20000000/01*064Kg/0x08000000/02*016Kg", false, { { 0x20000000, 65536, 1 } } },
    { "@Mem /0x20000000/01*064Ka/0x08000000/02*016Kg", false, {} },
    { "@Mem /0x08010000/32*02Kg/0x08000000/32*02Kg", false, { { 0x08010000, 2048, 32 } } },
    { "@Mem /0x08000000/64*02Kg/0x0801FFFF/01*02Kg", false, { { 0x08000000, 2048, 64 } } }, // one byte back
    { "@Mem /0x08000000/64*02Kg/0x07000000/", false, { { 0x08000000, 2048, 64 } } },     // even without a group
    // Numbers too large for their field, which would wrap if read narrower.
    { "@Flash /0x108000000/64*02Kg", false, {} },                  // address: 33 bits
    { "@Flash /0x08000000/64*02Kg/0x100000000/1*1Kg", false, { { 0x08000000, 2048, 64 } } },
    { "@Flash /0x08000000/70000*1Kg", false, {} },                 // count: 17 bits
    { "@Flash /0x08000000/65536*1Bg", false, {} },
    { "@Flash /0x0/1*4294967296Bg", false, {} },                   // size: 33 bits before the unit
    { "@Flash /0x0/1*4194304Kg", false, {} },                      // ... and after it (4 GB)
    { "@Flash /0x0/1*4096Mg", false, {} },
    { "@Flash /0x0/1*18446744073709551616Bg", false, {} },         // beyond 64 bits
    { "@Flash /0x08000000/99999999999999999999*1Kg", false, {} },
    { "@Flash /0x10000000000000000/1*1Kg", false, {} },
    // No layout has a sign; a '-' read as unsigned would wrap.
    { "@Flash /0x08000000/-1*02Kg", false, {} },
    { "@Flash /0x08000000/+64*02Kg", false, {} },
    { "@Flash /0x08000000/64*-2Kg", false, {} },
    { "@Flash /0x08000000/64*02Kg,-1*02Kg", false, { { 0x08000000, 2048, 64 } } },
    { "@Flash /0x-8000000/64*02Kg", false, {} },
    { "@Flash /0x+8000000/64*02Kg", false, {} },
};

// Numbers as boot loaders may write them, and the edges of each field.
const LayoutCase numberForms[] = {
    { "@Flash /0x0000000008000000/0000000064*0000000002Kg", true, { { 0x08000000, 2048, 64 } } }, // leading zeros
    { "@Flash /0x 08000000/ 64* 02Kg, 01*064Kg", true,                                            // white space before numbers
      { { 0x08000000, 2048, 64 }, { 0x08020000, 65536, 1 } } },
    { "@Flash /0x\t08000000/\t64*\n02Kg", true, { { 0x08000000, 2048, 64 } } },
    { "@Flash /0x0800abcD/1*1Kg", true, { { 0x0800ABCD, 1024, 1 } } },           // hex digits in either case
    { "@Flash /0x08000000/65535*1Bg", true, { { 0x08000000, 1, 65535 } } },        // the largest count
    { "@Flash /0x0/1*4294967295Bg", true, { { 0, 4294967295u, 1 } } },             // the largest sector
    { "@Flash /0x0/1*4194303Kg", true, { { 0, 4294966272u, 1 } } },
    { "@Flash /0xFFFFFFFF/1*1Bg", true, { { 0xFFFFFFFF, 1, 1 } } },                // the last byte
    { "@Flash /0x0x08000000/64*02Kg", false, {} },                                  // no second "0x"
    { "@Flash /0X08000000/64*02Kg", false, {} },
    { "@Flash /0x08000000 /64*02Kg", false, {} },                                   // nothing between number and '/'
    { "@Flash /0x08000000/64 *02Kg", false, {} },                                   // ... nor before '*'
    // A group cut short (as a descriptor's length cuts a long text) ends the
    // layout like any text after it, wherever the cut falls.
    { "@Flash /0x08000000/64*02Kg,01*064K", true, { { 0x08000000, 2048, 64 } } },
    { "@Flash /0x08000000/64*02Kg,01*06", true, { { 0x08000000, 2048, 64 } } },
    { "@Flash /0x08000000/64*02Kg,99999", true, { { 0x08000000, 2048, 64 } } },
    { "@Flash /0x08000000/64*02Kg/0x0810", true, { { 0x08000000, 2048, 64 } } },
};

// The layouts of real boot loaders: what the instruments of the field send.
const LayoutCase realBootLoaders[] = {
    { "@Internal Flash  /0x08000000/064*0002Kg", true, { { 0x08000000, 2048, 64 } } },      // F0
    { "@Internal Flash  /0x08000000/128*002Kg", true, { { 0x08000000, 2048, 128 } } },      // F1
    { "@Internal Flash  /0x08000000/128*0002Kg", true, { { 0x08000000, 2048, 128 } } },     // F3
    { "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", true,                      // F4
      { { 0x08000000, 16384, 4 }, { 0x08010000, 65536, 1 }, { 0x08020000, 131072, 7 } } },
    { "@Internal Flash  /0x08000000/04*016Ke,01*064Ke,03*128Ke", true, {} },               // newer F401
    { "@Internal Flash  /0x08000000/04*016Kg,01*64Kg,03*128Kg", true,                       // F72x
      { { 0x08000000, 16384, 4 }, { 0x08010000, 65536, 1 }, { 0x08020000, 131072, 3 } } },
    { "@Internal Flash  /0x08000000/04*032Kg,01*128Kg,03*256Kg", true,                      // F74x
      { { 0x08000000, 32768, 4 }, { 0x08020000, 131072, 1 }, { 0x08040000, 262144, 3 } } },
    { "@Internal Flash  /0x08000000/0256*0002Kg", true, { { 0x08000000, 2048, 256 } } },    // L4
    { "@Internal Flash  /0x08000000/64*02Kg", true, { { 0x08000000, 2048, 64 } } },         // G4
    { "@Internal Flash   /0x08000000/16*128Kg", true, { { 0x08000000, 131072, 16 } } },     // H743
    { "@Internal Flash   /0x08000000/08*128Kg/0x08100000/08*128Kg", true,                   // H743, two banks
      { { 0x08000000, 131072, 8 }, { 0x08100000, 131072, 8 } } },
    { "@Option Bytes   /0x1FFF7800/01*40Be", true, {} },                                    // G4 option bytes
    { "@OTP Memory  /0x1FFF7000/01*0001Ke", true, {} },                                     // L4 OTP
    { "@Internal Flash /0x08000000/1536*128g", true, { { 0x08000000, 128, 1536 } } },        // L0 (L072/L073): no unit
    // Custom boot loaders that keep their own first sectors read-only.
    { "@Internal Flash  /0x08000000/12*001Ka,116*001Kg", true, { { 0x08003000, 1024, 116 } } },
    { "@Internal Flash  /0x08000000/48*001Ka,208*001Kg", true, { { 0x0800C000, 1024, 208 } } },
    { "@Internal Flash  /0x08000000/01*016Ka,03*016Kg,01*064Kg,07*128Kg", true,
      { { 0x08004000, 16384, 3 }, { 0x08010000, 65536, 1 }, { 0x08020000, 131072, 7 } } },
    // With a space for the unit: refused (and never needed: not the flash).
    { "@Option Bytes  /0x1FFFF800/01*016 g", false, {} },
    { "@OTP Memory /0x1FFF7800/01*512 g,01*016 g", false, {} },
    { "@Option Bytes   /0x1FFF7800/01*048 e/0x1FFFF800/01*048 e", false, {} },
};

void expectParse (const LayoutCase& c)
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
} // namespace

TEST (MemoryLayoutParser, KeepsEachWritableGroupWithItsTrueStartAndFailsOnMalformedText)
{
    for (const LayoutCase& c : layouts)
        expectParse (c);
}

TEST (MemoryLayoutParser, RefusesEveryLayoutThatDescribesNoRealMemory)
{
    for (const LayoutCase& c : noRealMemory)
        expectParse (c);
}

TEST (MemoryLayoutParser, ReadsNumbersWithLeadingZerosAndWhiteSpaceUpToTheEdgesOfTheirFields)
{
    for (const LayoutCase& c : numberForms)
        expectParse (c);
}

TEST (MemoryLayoutParser, ReadsASizeWithoutAUnitLetterInBytes)
{
    for (const LayoutCase& c : withoutUnit)
        expectParse (c);
}

TEST (MemoryLayoutParser, KeepsTheGroupsOfEveryRealBootLoader)
{
    for (const LayoutCase& c : realBootLoaders)
        expectParse (c);
}

TEST (MemoryLayoutParser, AppendsToTheListWithoutClearingIt)
{
    std::vector<Sector> sectors { { 0x20000000, 1, 1, 'g' } };
    ASSERT_TRUE (MemoryLayoutParser::parse ("@Flash /0x08000000/64*02Kg", sectors));
    ASSERT_EQ (sectors.size(), 2u);
    EXPECT_EQ (sectors[0].address, 0x20000000u);
    EXPECT_EQ (sectors[1].address, 0x08000000u);
}
