#pragma once

#include <cstdint>

// Finds the DFU functional descriptor (type 0x21) among the class-specific
// descriptors that libusb leaves in an interface's or a configuration's
// "extra" bytes, and reads what the update needs of it: wTransferSize, the
// longest DFU_DNLOAD or DFU_UPLOAD the boot loader takes.
// Thread: any; a pure function over the bytes.
struct DfuFunctionalDescriptor
{
    static constexpr uint8_t descriptorType = 0x21;

    // wTransferSize of the first functional descriptor in `bytes`, or 0 when
    // there is none (or it is cut short, or announces 0).
    static uint16_t transferSizeIn (const unsigned char* bytes, int length);
};
