#include "MemoryLayoutParser.h"

#include <charconv>
#include <cstring>

namespace
{
constexpr uint64_t addressSpaceEnd = uint64_t (1) << 32;
constexpr uint64_t maxSectorCount = 0xFFFF;
constexpr uint64_t maxSectorSize = addressSpaceEnd - 1;

// The white space the C library skips before a number (in the "C" locale,
// whatever locale the program runs in): some boot loaders pad with it.
bool isBlank (char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The DfuSe type letters: 'a' + the access bits - 1 (readable 1, erasable 2,
// writable 4).
bool isTypeLetter (char c)
{
    return c >= 'a' && c <= 'g';
}

// A number as a layout writes it: white space, then digits. A sign is read
// so that a signed number is told from text that is no number at all, but
// it makes the number unusable: no real layout has one, and a '-' would
// wrap around to a huge count or size.
struct Number
{
    bool present = false; // digits were found
    bool usable = false;  // unsigned and within 64 bits
    uint64_t value = 0;
};

Number readNumber (const char*& position, const char* end, int base)
{
    const char* first = position;
    while (first < end && isBlank (*first))
        ++first;
    const bool sign = first < end && (*first == '+' || *first == '-');
    if (sign)
        ++first;

    Number number;
    const auto [last, error] = std::from_chars (first, end, number.value, base);
    if (last == first)
        return number;
    number.present = true;
    number.usable = ! sign && error == std::errc();
    position = last;
    return number;
}

// What stands at the reading position: not the item looked for (the layout
// ends there, as with text after it or a group cut short by the descriptor's
// length), the item, or the item with numbers no memory can have.
enum class Item { absent, read, unusable };

// "0x<hex>/": the start of a segment.
Item readSegmentHead (const char*& position, const char* end, uint64_t& address)
{
    const char* p = position;
    if (end - p < 2 || p[0] != '0' || p[1] != 'x')
        return Item::absent;
    p += 2;
    const Number value = readNumber (p, end, 16);
    if (! value.present || p == end || *p != '/')
        return Item::absent;
    position = p + 1;
    address = value.value;
    return value.usable && value.value < addressSpaceEnd ? Item::read : Item::unusable;
}

struct Group
{
    uint64_t count = 0, sectorSize = 0;
    char type = 0;
};

// "<count>*<size><unit><type>", the sector size in bytes. A group without
// sectors or with sectors of no size describes no memory and is unusable,
// whatever its type.
Item readGroup (const char*& position, const char* end, Group& group)
{
    const char* p = position;
    const Number count = readNumber (p, end, 10);
    if (! count.present || p == end || *p != '*')
        return Item::absent;
    ++p;
    const Number size = readNumber (p, end, 10);
    if (! size.present || p == end)
        return Item::absent;
    // Some ROMs (the STM32L0's: "1536*128g") write no unit for bytes: a type
    // letter right after the digits that the layout's end or a separator
    // follows. Read with the letter as its unit, the group would fail.
    const bool typeOnly = isTypeLetter (p[0]) && (end - p == 1 || p[1] == ',' || p[1] == '/');
    if (! typeOnly && end - p < 2)
        return Item::absent;
    const char unit = typeOnly ? 'B' : p[0];
    group.type = typeOnly ? p[0] : p[1];
    position = typeOnly ? p + 1 : p + 2;

    if (! count.usable || count.value == 0 || count.value > maxSectorCount)
        return Item::unusable;
    if (! size.usable || size.value == 0 || size.value > maxSectorSize)
        return Item::unusable;
    switch (unit)
    {
        case 'B': group.sectorSize = size.value; break;
        case 'K': group.sectorSize = size.value << 10; break;
        case 'M': group.sectorSize = size.value << 20; break;
        default: return Item::unusable;
    }
    group.count = count.value;
    return group.sectorSize <= maxSectorSize ? Item::read : Item::unusable;
}
} // namespace

bool MemoryLayoutParser::parse (const char* text, std::vector<Sector>& sectors)
{
    const char* const end = text + std::strlen (text);

    // "@<name>/": a name of at least one character.
    const char* nameEnd = text[0] == '@' ? std::strchr (text + 1, '/') : nullptr;
    if (nameEnd == nullptr || nameEnd == text + 1)
        return false;
    const char* position = nameEnd + 1;

    uint64_t address = 0;
    if (readSegmentHead (position, end, address) != Item::read)
        return false;

    // Where the group before ends, of whatever type: the next one may start
    // there or above, never below, so the groups are disjoint and in
    // ascending order and every address belongs to one group at most.
    uint64_t previousEnd = 0;
    bool anyGroup = false;
    for (;;)
    {
        Group group;
        const Item groupItem = readGroup (position, end, group);
        if (groupItem == Item::unusable)
            return false;
        if (groupItem == Item::read)
        {
            // In 64 bits, nothing wraps: a group that reaches past the 32-bit
            // address space would come back at its low addresses.
            const uint64_t groupEnd = address + group.count * group.sectorSize;
            if (groupEnd > addressSpaceEnd)
                return false;
            if (group.type == 'g')
                sectors.push_back ({ uint32_t (address), uint32_t (group.sectorSize), uint16_t (group.count), group.type });
            address = previousEnd = groupEnd;
            anyGroup = true;
            // ',' before the next group; a '/' may begin the next segment.
            position += std::strspn (position, ",/");
            continue;
        }

        const Item headItem = readSegmentHead (position, end, address);
        if (headItem == Item::absent)
            break;
        if (headItem == Item::unusable || address < previousEnd)
            return false;
    }
    return anyGroup;
}
