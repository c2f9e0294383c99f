#pragma once

#include "DeviceProfile.h"

#include <cstdint>
#include <vector>

// The USB descriptors of one simulated boot loader, as bytes on the wire:
// device, configuration (interfaces, alternate settings and the DFU
// functional descriptor) and strings. Built once from the profile, then
// read-only, so any thread may read it.
namespace dfusim
{

class Descriptors
{
public:
    explicit Descriptors (const DeviceProfile& profile);

    const std::vector<uint8_t>& device() const { return deviceBytes; }
    const std::vector<uint8_t>& configuration() const { return configBytes; }
    const std::vector<uint8_t>& dfuFunctional() const { return functionalBytes; }
    // String descriptor `index` (0: the language table); empty when the
    // device has no such string. Strings longer than a descriptor can carry
    // (126 characters) are cut there, as bLength is a single byte.
    std::vector<uint8_t> string (uint8_t index) const;

    int interfaceCount() const { return interfaces; }
    // Alternate settings of `interface`, 0 when there is no such interface.
    int altSettingCount (int interface) const;
    // Interface number of the DFU interface, -1 when there is none.
    int dfuInterface() const { return dfuInterfaceNumber; }
    // True when (interface, alt) is a DFU alternate setting.
    bool isDfuAlt (int interface, int alt) const;
    // The profile's memory index behind a DFU alternate setting, -1 if none.
    int memoryIndex (int interface, int alt) const;
    // iInterface of the first DFU alternate setting (0 when there is none).
    uint8_t firstLayoutString() const { return firstLayoutIndex; }

    static constexpr uint8_t manufacturerIndex = 1, productIndex = 2, serialIndex = 3, firstAltIndex = 4;

private:
    std::vector<uint8_t> deviceBytes, configBytes, functionalBytes;
    std::vector<std::vector<uint8_t>> strings; // by index; [0] is the language table
    int interfaces = 0;
    int dfuInterfaceNumber = -1;
    int dfuAltOffset = 0;  // DFU alt settings start here (1 with SecondAltSetting)
    int dfuAltCount = 0;
    uint8_t firstLayoutIndex = 0;
};

} // namespace dfusim
