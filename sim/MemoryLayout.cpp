#include "MemoryLayout.h"

#include <cctype>

namespace dfusim
{
namespace
{
// Reads decimal or hexadecimal digits at `pos`; false when there are none or
// the value does not fit in 32 bits.
bool readNumber (const std::string& text, size_t& pos, int base, uint32_t& out)
{
    uint64_t value = 0;
    const size_t start = pos;
    while (pos < text.size())
    {
        const int c = std::tolower (static_cast<unsigned char> (text[pos]));
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (digit < 0)
            break;
        value = value * static_cast<uint64_t> (base) + static_cast<uint64_t> (digit);
        if (value > 0xFFFFFFFFull)
            return false;
        ++pos;
    }
    out = static_cast<uint32_t> (value);
    return pos > start;
}

bool expect (const std::string& text, size_t& pos, char c)
{
    if (pos < text.size() && text[pos] == c)
    {
        ++pos;
        return true;
    }
    return false;
}
} // namespace

std::vector<LayoutGroup> MemoryLayout::parse (const std::string& layout)
{
    std::vector<LayoutGroup> groups;
    size_t pos = 0;
    if (! expect (layout, pos, '@'))
        return groups;
    pos = layout.find ('/', pos);
    if (pos == std::string::npos)
        return groups;
    ++pos;

    // Segments: "0x<address>/" followed by groups separated by ','; a '/'
    // after a group starts the next segment.
    for (;;)
    {
        uint32_t address = 0;
        if (! (expect (layout, pos, '0') && (expect (layout, pos, 'x') || expect (layout, pos, 'X'))
               && readNumber (layout, pos, 16, address) && expect (layout, pos, '/')))
            return groups;

        uint64_t running = address;
        for (;;)
        {
            LayoutGroup group;
            if (! (readNumber (layout, pos, 10, group.count) && expect (layout, pos, '*')
                   && readNumber (layout, pos, 10, group.size) && pos < layout.size()))
                return groups;
            // The L0's ROM writes bytes without a unit ("1536*128g"): the
            // type letter comes right after the digits, then ',' '/' or the end.
            const bool noUnit = layout[pos] >= 'a' && layout[pos] <= 'g'
                             && (pos + 1 == layout.size() || layout[pos + 1] == ',' || layout[pos + 1] == '/');
            if (! noUnit && pos + 1 >= layout.size())
                return groups;
            const char unit = noUnit ? 'B' : layout[pos++];
            const char type = layout[pos++];
            uint64_t size = group.size;
            if (unit == 'K')
                size <<= 10;
            else if (unit == 'M')
                size <<= 20;
            else if (unit != 'B' && unit != ' ')
                return groups;
            if (type < 'a' || type > 'g')
                return groups;
            if (size == 0 || running + size * group.count > 0x100000000ull)
                return groups;
            group.address = static_cast<uint32_t> (running);
            group.size = static_cast<uint32_t> (size);
            group.access = static_cast<uint8_t> (type - 'a' + 1);
            groups.push_back (group);
            running += size * group.count;

            if (expect (layout, pos, ','))
                continue;
            if (expect (layout, pos, '/'))
                break;
            return groups;
        }
    }
}

} // namespace dfusim
