/*
 * Builds the wire bytes of a simulated boot loader's device, configuration and string descriptors
 * in one constructor pass, then answers lookups on them. The interface part is collected first and
 * the configuration header is written last, because the header carries the total length. The same
 * pass records which interface and which run of alternate settings belong to DFU, and the later
 * lookups use those numbers instead of parsing the bytes again.
 */
#include "Descriptors.h"

#include <algorithm>

namespace dfusim
{
namespace
{
constexpr uint8_t dtDevice = 0x01, dtConfig = 0x02, dtString = 0x03, dtInterface = 0x04, dtDfuFunctional = 0x21;

// USB sends multi-byte fields low byte first: 0x0483 goes out as 83 04.
void put16 (std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back (static_cast<uint8_t> (value & 0xFF));
    out.push_back (static_cast<uint8_t> (value >> 8));
}

std::vector<uint8_t> interfaceDescriptor (int number, int alt, uint8_t cls, uint8_t subClass, uint8_t protocol, uint8_t iInterface)
{
    return { 9, dtInterface, static_cast<uint8_t> (number), static_cast<uint8_t> (alt), 0, cls, subClass, protocol, iInterface };
}

std::vector<uint8_t> stringDescriptor (const std::string& text)
{
    // bLength is one byte: at most 126 UTF-16 units fit.
    const size_t chars = std::min<size_t> (text.size(), 126);
    // bLength counts the two header bytes and two bytes per character: 126 characters give 254,
    // while 127 would give 256 and wrap to 0 in a byte.
    std::vector<uint8_t> out { static_cast<uint8_t> (2 + 2 * chars), dtString };
    for (size_t i = 0; i < chars; ++i)
    {
        // Each input byte becomes the low half of one little-endian UTF-16 unit, so a multi-byte
        // UTF-8 character would come out as several units.
        out.push_back (static_cast<uint8_t> (text[i]));
        out.push_back (0);
    }
    return out;
}
} // namespace

Descriptors::Descriptors (const DeviceProfile& profile)
{
    deviceBytes = { 18, dtDevice };
    put16 (deviceBytes, 0x0200);             // bcdUSB
    deviceBytes.insert (deviceBytes.end(), { 0, 0, 0, 64 }); // class per interface, EP0 64 bytes
    put16 (deviceBytes, profile.vendorId);
    put16 (deviceBytes, profile.productId);
    put16 (deviceBytes, profile.bcdDevice);
    deviceBytes.insert (deviceBytes.end(), { manufacturerIndex, productIndex, serialIndex, 1 });

    // Has to be complete before the placement switch runs, since addDfuAlts copies these bytes
    // into the body.
    functionalBytes = { 9, dtDfuFunctional, profile.dfuAttributes };
    put16 (functionalBytes, profile.detachTimeOut);
    put16 (functionalBytes, profile.transferSize);
    put16 (functionalBytes, profile.dfuVersion);

    // Fills slots 0 to 3 up front, so that the first layout string pushed later lands at
    // firstAltIndex.
    strings.resize (firstAltIndex);
    strings[0] = { 4, dtString, static_cast<uint8_t> (profile.languageId & 0xFF), static_cast<uint8_t> (profile.languageId >> 8) };
    strings[manufacturerIndex] = stringDescriptor (profile.manufacturer);
    strings[productIndex] = stringDescriptor (profile.product);
    strings[serialIndex] = stringDescriptor (profile.serial);

    std::vector<uint8_t> body;
    auto addDfuAlts = [&] (int number, int firstAlt) {
        dfuInterfaceNumber = number;
        dfuAltOffset = firstAlt;
        dfuAltCount = static_cast<int> (profile.altSettings.size());
        for (size_t k = 0; k < profile.altSettings.size(); ++k)
        {
            const AltSetting& alt = profile.altSettings[k];
            uint8_t index = 0;
            if (! alt.noString)
            {
                // Taken before the push, when the size is still the position the new string will
                // get: with two named memories the indexes are 4 and 5. A setting without a string
                // uses up no slot and keeps iInterface 0.
                index = static_cast<uint8_t> (strings.size());
                strings.push_back (stringDescriptor (alt.layout));
                // 0 serves as "not set yet", which works because layout strings start at index 4.
                if (firstLayoutIndex == 0)
                    firstLayoutIndex = index;
            }
            const auto d = interfaceDescriptor (number, firstAlt + static_cast<int> (k), profile.dfuInterfaceClass,
                                                profile.dfuInterfaceSubClass, 0x02, index);
            body.insert (body.end(), d.begin(), d.end());
        }
        // The functional descriptor follows the interface's last alternate setting.
        body.insert (body.end(), functionalBytes.begin(), functionalBytes.end());
    };
    auto addVendor = [&] (int number, int alt) {
        const auto d = interfaceDescriptor (number, alt, 0xFF, 0x00, 0x00, 0);
        body.insert (body.end(), d.begin(), d.end());
    };

    // The order of calls is the order of the descriptors in the configuration. With
    // SecondAltSetting the vendor descriptor takes alt 0 and two memories become alts 1 and 2 of
    // the same interface; with None the DFU fields keep their defaults, -1 and a count of 0.
    switch (profile.placement)
    {
        case DfuPlacement::Interface0: interfaces = 1; addDfuAlts (0, 0); break;
        case DfuPlacement::Interface1: interfaces = 2; addVendor (0, 0); addDfuAlts (1, 0); break;
        case DfuPlacement::SecondAltSetting: interfaces = 1; addVendor (0, 0); addDfuAlts (0, 1); break;
        case DfuPlacement::None: interfaces = 1; addVendor (0, 0); break;
    }

    configBytes = { 9, dtConfig };
    // wTotalLength includes this 9-byte header: two memories on Interface0 give 9 + 2 * 9 + 9 =
    // 36.
    put16 (configBytes, static_cast<uint16_t> (9 + body.size()));
    configBytes.insert (configBytes.end(), { static_cast<uint8_t> (interfaces), 1, 0, 0xC0, 0x32 });
    configBytes.insert (configBytes.end(), body.begin(), body.end());
}

std::vector<uint8_t> Descriptors::string (uint8_t index) const
{
    return index < strings.size() ? strings[index] : std::vector<uint8_t> {};
}

int Descriptors::altSettingCount (int interface) const
{
    if (interface < 0 || interface >= interfaces)
        return 0;
    // The offset counts the vendor setting in front, so SecondAltSetting with two memories gives 1
    // + 2 = 3.
    if (interface == dfuInterfaceNumber)
        return dfuAltOffset + dfuAltCount;
    return 1;
}

bool Descriptors::isDfuAlt (int interface, int alt) const
{
    return memoryIndex (interface, alt) >= 0;
}

int Descriptors::memoryIndex (int interface, int alt) const
{
    // Without a DFU interface the count is 0, so the range is empty and even interface -1 finds no
    // memory.
    if (interface != dfuInterfaceNumber || alt < dfuAltOffset || alt >= dfuAltOffset + dfuAltCount)
        return -1;
    return alt - dfuAltOffset;
}

} // namespace dfusim
