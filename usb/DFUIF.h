#pragma once

#include "DfuState.h"

#include <cstdint>

// The USB DFU 1.1 class requests, one operation per request in the order of
// their request codes, and the decoded contents of the last DFU_GETSTATUS
// reply. Each operation is exactly one control transfer and returns libusb's
// result: no retries, no waits, no state checks, no messages.
// Thread: the update worker only; nothing here takes a lock.
class DFUIF
{
public:
    virtual ~DFUIF() {}

    virtual int dfuDetach (uint16_t timeout) = 0;
    virtual int dfuDownload (const unsigned char* data, uint16_t length, uint16_t blockNumber) = 0;
    virtual int dfuUpload (unsigned char* data, uint16_t length, uint16_t blockNumber) = 0;
    virtual int dfuGetStatus() = 0;
    virtual int dfuClearStatus() = 0;
    virtual int dfuGetState() = 0;
    virtual int dfuAbort() = 0;

    // The values a status request stores when no valid reply arrives, so a
    // caller that reads them before the first reply sees "unknown error".
    int32_t pollTimeout = 1000; // ms before the host asks again
    int32_t dfuStatus = dfu::errUNKNOWN;
    int32_t dfuState = dfu::dfuERROR;
};
