#pragma once

#include "DfuState.h"

#include <cstdint>

// The decoded DFU_GETSTATUS reply. A reply that is not exactly six bytes long
// decodes to the values that stand for "no valid reply": errUNKNOWN, dfuERROR,
// a 1000 ms poll time-out and no status string.
// Thread: any; a pure function over the bytes.
struct DfuStatusReply
{
    static constexpr int replyLength = 6;

    int32_t status = dfu::errUNKNOWN; // bStatus
    int32_t pollTimeout = 1000;       // bwPollTimeout, ms
    int32_t state = dfu::dfuERROR;    // bState
    uint8_t stringIndex = 0;          // iString

    // `transferred` is the control transfer's result: a byte count, or a
    // negative libusb error.
    static DfuStatusReply decode (const unsigned char* bytes, int transferred);
};
