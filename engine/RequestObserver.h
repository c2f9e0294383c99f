#pragma once

#include "DeviceIdentity.h"

#include <cstdint>

// Told what the updater asked of the instrument and what came back, as it
// happens: the device it opened, every DFU class request with its result, and
// the memory layout text. It observes only; nothing it does reaches the device
// or changes the update (the updater sends the same requests with or without
// one), and it must return quickly.
// Thread: called on the update worker, inside the updater's operations.
class RequestObserver
{
public:
    virtual ~RequestObserver() = default;

    // After the attempt to open the selected instrument and the reading of its
    // serial number (only when it opened); `result` is 0 when it is open and
    // claimed, otherwise the negative libusb error.
    virtual void deviceOpened (const DeviceIdentity& device, int result) = 0;
    // One DFU class request other than DFU_GETSTATUS: its bRequest, wValue,
    // wLength, the bytes sent or received (null when none) and libusb's result.
    virtual void requestDone (uint8_t request, uint16_t value, uint16_t length, const unsigned char* data,
                              int result) = 0;
    // One DFU_GETSTATUS: the transfer's result and the fields it stored.
    virtual void statusRead (int result, int32_t status, int32_t pollTimeout, int32_t state) = 0;
    // The memory layout string as read (empty when it could not be read) and
    // the read's result (negative libusb error, else its length).
    virtual void layoutRead (const char* text, int result) = 0;
};
