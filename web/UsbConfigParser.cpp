/*
 * Builds the tree in two passes. The first walks the descriptors by their length bytes, copying
 * interface fields and collecting extra bytes into vectors that may still reallocate. The second
 * links those vectors with raw pointers, which stay valid as long as the returned object lives and
 * its vectors are not changed.
 */
#include "UsbConfigParser.h"

namespace
{
constexpr uint8_t configurationType = 2;
constexpr uint8_t interfaceType = 4;
constexpr uint8_t endpointType = 5;
constexpr int configurationLength = 9;
constexpr int interfaceLength = 9;
} // namespace

std::unique_ptr<UsbConfigParser::Parsed> UsbConfigParser::parse (const unsigned char* bytes, int length)
{
    // Nine bytes must be present, since the fixed fields are read up to bytes[8] without further
    // checks.
    if (bytes == nullptr || length < configurationLength || bytes[0] < configurationLength
        || bytes[1] != configurationType)
        return nullptr;

    auto parsed = std::make_unique<Parsed>();
    libusb_config_descriptor& config = parsed->config;
    config.bLength = bytes[0];
    config.bDescriptorType = bytes[1];
    config.wTotalLength = uint16_t (bytes[2] | bytes[3] << 8);
    config.bConfigurationValue = bytes[5];
    config.iConfiguration = bytes[6];
    config.bmAttributes = bytes[7];
    config.MaxPower = bytes[8];
    // The smaller length wins: a total of 27 in a 64-byte buffer ends the walk at 27.
    const int end = config.wTotalLength < length ? int (config.wTotalLength) : length;

    // Which interface number each group of alternate settings belongs to.
    std::vector<int> numbers;
    // Where the extra bytes of the descriptor in hand go: the configuration's
    // until the first interface, then the last alternate setting's; none
    // after an endpoint (those would be the endpoint's own).
    std::vector<unsigned char>* extra = &parsed->configExtra;
    for (int at = config.bLength; at + 2 <= end;)
    {
        const int descriptorLength = bytes[at];
        // A length of 0 would keep the loop at the same place for ever.
        if (descriptorLength < 2 || at + descriptorLength > end)
            break;
        const uint8_t type = bytes[at + 1];
        // An interface descriptor shorter than 9 bytes falls through to the last branch and is
        // kept as extra bytes.
        if (type == interfaceType && descriptorLength >= interfaceLength)
        {
            libusb_interface_descriptor alt {};
            alt.bLength = bytes[at];
            alt.bDescriptorType = type;
            alt.bInterfaceNumber = bytes[at + 2];
            alt.bAlternateSetting = bytes[at + 3];
            alt.bNumEndpoints = 0;
            alt.bInterfaceClass = bytes[at + 5];
            alt.bInterfaceSubClass = bytes[at + 6];
            alt.bInterfaceProtocol = bytes[at + 7];
            alt.iInterface = bytes[at + 8];
            // Only neighbours are compared: numbers 0, 0, 1 give two groups, but 0, 1, 0 give
            // three.
            if (numbers.empty() || numbers.back() != alt.bInterfaceNumber)
            {
                numbers.push_back (alt.bInterfaceNumber);
                parsed->alternates.emplace_back();
            }
            parsed->alternates.back().push_back (alt);
            parsed->extras.emplace_back();
            // Set anew after each emplace_back, which may have moved the older entries.
            extra = &parsed->extras.back();
        }
        else if (type == endpointType)
        {
            extra = nullptr;
        }
        else if (type != configurationType && extra != nullptr)
        {
            extra->insert (extra->end(), bytes + at, bytes + at + descriptorLength);
        }
        at += descriptorLength;
    }

    // The pointers last: every vector has its final size now.
    size_t nextExtra = 0;
    for (auto& group : parsed->alternates)
    {
        for (auto& alt : group)
        {
            // Extras lie flat in walk order, so the index runs on across groups: groups of 2 and 1
            // settings take 0, 1 and then 2.
            auto& bytesOfAlt = parsed->extras[nextExtra++];
            alt.extra = bytesOfAlt.empty() ? nullptr : bytesOfAlt.data();
            alt.extra_length = int (bytesOfAlt.size());
        }
        libusb_interface interface {};
        interface.altsetting = group.data();
        interface.num_altsetting = int (group.size());
        parsed->interfaces.push_back (interface);
    }
    // Counted from the groups built, not taken from the device's own count in bytes[4].
    config.bNumInterfaces = uint8_t (parsed->interfaces.size());
    config.interface = parsed->interfaces.empty() ? nullptr : parsed->interfaces.data();
    config.extra = parsed->configExtra.empty() ? nullptr : parsed->configExtra.data();
    config.extra_length = int (parsed->configExtra.size());
    return parsed;
}
