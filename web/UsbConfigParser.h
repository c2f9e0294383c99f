#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <vector>

// A configuration descriptor as the device sent it (GET_DESCRIPTOR), turned
// into libusb's tree of interfaces and alternate settings, each with the
// class-specific descriptors that follow it as its `extra` bytes (a DFU
// interface's functional descriptor). Trusts nothing in the bytes: a length
// that runs past the end or never moves on ends the walk. Endpoints are
// skipped (a DFU interface has none; bNumEndpoints reads 0).
// Thread: any; a pure function of the bytes.
class UsbConfigParser
{
public:
    // The tree, owning every array that `config` points into.
    struct Parsed
    {
        libusb_config_descriptor config {};
        std::vector<libusb_interface> interfaces;
        std::vector<std::vector<libusb_interface_descriptor>> alternates;
        std::vector<std::vector<unsigned char>> extras;
        std::vector<unsigned char> configExtra;
    };

    // nullptr when the bytes do not begin with a configuration descriptor.
    static std::unique_ptr<Parsed> parse (const unsigned char* bytes, int length);
};
