/*
 * Turns the raw bytes of a USB configuration descriptor into the libusb_config_descriptor tree,
 * and frees that tree again. parse first walks the bytes and gathers interfaces, alternate
 * settings and endpoints in vectors, because the counts are not known until the walk ends, then
 * copies them into plain arrays. The caller owns the result and hands it to release, which relies
 * on the counts parse stored to find each array.
 */
#include "ConfigParser.h"

#include <algorithm>
#include <cstring>

namespace dfusim
{
namespace
{
unsigned char* copyBytes (const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return nullptr;
    auto* out = new unsigned char[bytes.size()];
    std::memcpy (out, bytes.data(), bytes.size());
    return out;
}

struct AltBuilder
{
    libusb_interface_descriptor descriptor {};
    std::vector<libusb_endpoint_descriptor> endpoints;
    std::vector<std::vector<uint8_t>> endpointExtra;
    std::vector<uint8_t> extra;
};
} // namespace

libusb_config_descriptor* ConfigParser::parse (const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < 9 || bytes[1] != LIBUSB_DT_CONFIG || bytes[0] < 9)
        return nullptr;
    // The smaller of buffer size and stated total wins, so neither missing nor trailing bytes are
    // read: 40 bytes with a stated 32 are walked up to 32.
    const size_t total = std::min<size_t> (bytes.size(), static_cast<size_t> (bytes[2] | bytes[3] << 8));

    std::vector<std::pair<int, std::vector<AltBuilder>>> interfaces; // by order of appearance
    std::vector<uint8_t> configExtra;
    AltBuilder* current = nullptr;
    for (size_t at = bytes[0]; at + 2 <= total;)
    {
        const uint8_t length = bytes[at];
        const uint8_t type = bytes[at + 1];
        // A length of 0 would keep the walk in place, 1 would split a header, and one past the end
        // would read outside; what was gathered so far is kept.
        if (length < 2 || at + length > total)
            break;
        if (type == LIBUSB_DT_INTERFACE && length >= 9)
        {
            AltBuilder alt;
            auto& d = alt.descriptor;
            d.bLength = length;
            d.bDescriptorType = type;
            d.bInterfaceNumber = bytes[at + 2];
            d.bAlternateSetting = bytes[at + 3];
            d.bNumEndpoints = bytes[at + 4];
            d.bInterfaceClass = bytes[at + 5];
            d.bInterfaceSubClass = bytes[at + 6];
            d.bInterfaceProtocol = bytes[at + 7];
            d.iInterface = bytes[at + 8];
            // Settings of one interface are grouped by number, even when another interface stands
            // between them.
            auto it = std::find_if (interfaces.begin(), interfaces.end(),
                                    [&] (const auto& entry) { return entry.first == d.bInterfaceNumber; });
            if (it == interfaces.end())
            {
                interfaces.emplace_back (d.bInterfaceNumber, std::vector<AltBuilder> {});
                it = interfaces.end() - 1;
            }
            it->second.push_back (alt);
            // Adding to either vector can move its elements, so current is set again after each
            // addition.
            current = &it->second.back();
        }
        else if (type == LIBUSB_DT_ENDPOINT && length >= 7 && current != nullptr)
        {
            libusb_endpoint_descriptor e {};
            e.bLength = length;
            e.bDescriptorType = type;
            e.bEndpointAddress = bytes[at + 2];
            e.bmAttributes = bytes[at + 3];
            e.wMaxPacketSize = static_cast<uint16_t> (bytes[at + 4] | bytes[at + 5] << 8);
            e.bInterval = bytes[at + 6];
            current->endpoints.push_back (e);
            current->endpointExtra.emplace_back();
        }
        else
        {
            // Class descriptors and those too short for their type land here: after an interface
            // they belong to its latest setting, before the first one to the configuration.
            auto& target = current == nullptr ? configExtra : current->extra;
            target.insert (target.end(), bytes.begin() + static_cast<long> (at), bytes.begin() + static_cast<long> (at + length));
        }
        at += length;
    }

    auto* config = new libusb_config_descriptor {};
    config->bLength = bytes[0];
    config->bDescriptorType = bytes[1];
    config->wTotalLength = static_cast<uint16_t> (bytes[2] | bytes[3] << 8);
    // Counted from the interfaces found, not taken from byte 4, because release loops up to this
    // number.
    config->bNumInterfaces = static_cast<uint8_t> (interfaces.size());
    config->bConfigurationValue = bytes[5];
    config->iConfiguration = bytes[6];
    config->bmAttributes = bytes[7];
    config->MaxPower = bytes[8];
    config->extra = copyBytes (configExtra);
    config->extra_length = static_cast<int> (configExtra.size());

    // One zeroed element at least, so interface is never null.
    auto* ifaces = new libusb_interface[interfaces.size() > 0 ? interfaces.size() : 1] {};
    for (size_t i = 0; i < interfaces.size(); ++i)
    {
        const auto& alts = interfaces[i].second;
        auto* altArray = new libusb_interface_descriptor[alts.size()];
        for (size_t a = 0; a < alts.size(); ++a)
        {
            altArray[a] = alts[a].descriptor;
            altArray[a].extra = copyBytes (alts[a].extra);
            altArray[a].extra_length = static_cast<int> (alts[a].extra.size());
            // Replaces the number in the descriptor by the endpoints found, so the count matches
            // the array.
            altArray[a].bNumEndpoints = static_cast<uint8_t> (alts[a].endpoints.size());
            if (! alts[a].endpoints.empty())
            {
                auto* endpoints = new libusb_endpoint_descriptor[alts[a].endpoints.size()];
                std::copy (alts[a].endpoints.begin(), alts[a].endpoints.end(), endpoints);
                altArray[a].endpoint = endpoints;
            }
            else
                altArray[a].endpoint = nullptr;
        }
        ifaces[i].altsetting = altArray;
        ifaces[i].num_altsetting = static_cast<int> (alts.size());
    }
    config->interface = ifaces;
    return config;
}

void ConfigParser::release (libusb_config_descriptor* config)
{
    if (config == nullptr)
        return;
    // Inner arrays go before the arrays that point to them; delete[] accepts the null extra and
    // endpoint pointers of settings that have none.
    for (int i = 0; i < config->bNumInterfaces; ++i)
    {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; a < iface.num_altsetting; ++a)
        {
            delete[] iface.altsetting[a].extra;
            delete[] iface.altsetting[a].endpoint;
        }
        delete[] iface.altsetting;
    }
    delete[] config->interface;
    delete[] config->extra;
    delete config;
}

} // namespace dfusim
