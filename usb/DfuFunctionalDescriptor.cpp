#include "DfuFunctionalDescriptor.h"

namespace
{
// bLength, bDescriptorType, bmAttributes, wDetachTimeOut, wTransferSize: a
// DFU 1.0 descriptor stops there, a DFU 1.1 one adds bcdDFUVersion.
constexpr int transferSizeOffset = 5;
constexpr int shortestDescriptor = 7;
} // namespace

uint16_t DfuFunctionalDescriptor::transferSizeIn (const unsigned char* bytes, int length)
{
    if (bytes == nullptr)
        return 0;
    // Descriptors follow each other, each starting with its own length; a
    // length of 0 or 1 would never move on, so it ends the walk.
    for (int at = 0; at + 2 <= length;)
    {
        const int descriptorLength = bytes[at];
        if (descriptorLength < 2 || at + descriptorLength > length)
            return 0;
        if (bytes[at + 1] == descriptorType && descriptorLength >= shortestDescriptor)
            return uint16_t (bytes[at + transferSizeOffset] | bytes[at + transferSizeOffset + 1] << 8);
        at += descriptorLength;
    }
    return 0;
}
