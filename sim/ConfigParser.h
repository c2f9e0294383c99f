#pragma once

#include <libusb.h>

#include <cstdint>
#include <vector>

// Turns configuration descriptor bytes into libusb's parsed structures the
// way libusb does: interfaces in order of appearance, alternate settings in
// order, and every descriptor libusb does not parse itself (such as the DFU
// functional descriptor) into the `extra` bytes of the interface descriptor
// before it. Pure; any thread.
namespace dfusim
{

class ConfigParser
{
public:
    // nullptr when the bytes are not a configuration descriptor.
    static libusb_config_descriptor* parse (const std::vector<uint8_t>& bytes);
    static void release (libusb_config_descriptor* config);
};

} // namespace dfusim
