#pragma once

#include <cstdint>
#include <string>

// Who the instrument an update spoke to is, as far as the bus tells: what
// support needs to recognise the unit and its boot loader. Nothing here
// names the computer or its user.
struct DeviceIdentity
{
    bool present = false;  // false when the instrument had gone before it could be opened
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0;
    std::string serial;    // empty when the device has none or it could not be read
    uint8_t bus = 0;
    uint8_t address = 0;
    int interfaceNumber = 0;
    uint16_t transferSize = 0;
};
