#pragma once

#include "SimBus.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// A minimal DFU host for the simulator's tests: plain libusb calls, one per
// DFU request, nothing hidden. And the fixture every simulator test uses:
// a clean bus running at time scale 0.
namespace simtest
{

struct Status
{
    int result = 0;       // libusb result of the GETSTATUS transfer
    int status = -1;
    unsigned poll = 0;
    int state = -1;
};

class SimHost
{
public:
    ~SimHost() { close(); }

    // libusb_init, the first device of the list, open, claim, set alt.
    int open (int interface = 0, int alt = 0)
    {
        close();
        int r = libusb_init (&context);
        if (r < 0)
            return r;
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list (context, &list);
        if (count <= 0)
        {
            if (count == 0)
                libusb_free_device_list (list, 1);
            return count == 0 ? LIBUSB_ERROR_NO_DEVICE : static_cast<int> (count);
        }
        r = libusb_open (list[0], &handle);
        libusb_free_device_list (list, 1);
        if (r < 0)
            return r;
        this->interface = interface;
        r = libusb_claim_interface (handle, interface);
        if (r < 0)
            return r;
        return libusb_set_interface_alt_setting (handle, interface, alt);
    }

    void close()
    {
        if (handle != nullptr)
            libusb_close (handle);
        handle = nullptr;
        if (context != nullptr)
            libusb_exit (context);
        context = nullptr;
    }

    int dnload (uint16_t block, std::vector<uint8_t> data, unsigned timeout = 0)
    {
        return libusb_control_transfer (handle, 0x21, 1, block, static_cast<uint16_t> (interface),
                                        data.empty() ? nullptr : data.data(), static_cast<uint16_t> (data.size()), timeout);
    }
    int command (uint8_t code, uint32_t address)
    {
        return dnload (0, { code, static_cast<uint8_t> (address), static_cast<uint8_t> (address >> 8),
                            static_cast<uint8_t> (address >> 16), static_cast<uint8_t> (address >> 24) });
    }
    int upload (uint16_t block, uint16_t length, std::vector<uint8_t>& out)
    {
        out.assign (length, 0);
        const int r = libusb_control_transfer (handle, 0xA1, 2, block, static_cast<uint16_t> (interface),
                                               out.data(), length, 0);
        out.resize (r > 0 ? static_cast<size_t> (r) : 0);
        return r;
    }
    Status getStatus (unsigned timeout = 0, uint16_t length = 6)
    {
        std::array<uint8_t, 6> bytes {};
        Status s;
        s.result = libusb_control_transfer (handle, 0xA1, 3, 0, static_cast<uint16_t> (interface), bytes.data(), length, timeout);
        if (s.result == 6)
        {
            s.status = bytes[0];
            s.poll = bytes[1] | bytes[2] << 8 | bytes[3] << 16;
            s.state = bytes[4];
        }
        return s;
    }
    int clrStatus() { return libusb_control_transfer (handle, 0x21, 4, 0, static_cast<uint16_t> (interface), nullptr, 0, 0); }
    int abort() { return libusb_control_transfer (handle, 0x21, 6, 0, static_cast<uint16_t> (interface), nullptr, 0, 0); }
    int detach() { return libusb_control_transfer (handle, 0x21, 0, 255, static_cast<uint16_t> (interface), nullptr, 0, 0); }
    int getState()
    {
        uint8_t state = 0xEE;
        const int r = libusb_control_transfer (handle, 0xA1, 5, 0, static_cast<uint16_t> (interface), &state, 1, 0);
        return r == 1 ? state : (r < 0 ? r : -100);
    }
    // DNLOAD then GETSTATUS until the device leaves dfuDNBUSY: the final status.
    Status dnloadAndWait (uint16_t block, std::vector<uint8_t> data)
    {
        Status s;
        s.result = dnload (block, std::move (data));
        if (s.result < 0)
            return s;
        do
            s = getStatus();
        while (s.result == 6 && s.state == 4);
        return s;
    }
    Status commandAndWait (uint8_t code, uint32_t address)
    {
        return dnloadAndWait (0, { code, static_cast<uint8_t> (address), static_cast<uint8_t> (address >> 8),
                                   static_cast<uint8_t> (address >> 16), static_cast<uint8_t> (address >> 24) });
    }

    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    int interface = 0;
};

class SimTest : public ::testing::Test
{
protected:
    void SetUp() override { resetBus(); }
    void TearDown() override
    {
        host.close();
        bus().reset();
    }
    static dfusim::SimBus& bus() { return dfusim::SimBus::instance(); }
    // A clean bus on which erase and program take no time.
    static void resetBus()
    {
        bus().reset();
        bus().setTimeScale (0.0);
    }

    // Attaches a device, opens it, and forgets the opening lines.
    dfusim::DeviceId attachAndOpen (const dfusim::DeviceProfile& profile = dfusim::DeviceProfile::defaults())
    {
        const auto id = bus().attach (profile);
        EXPECT_EQ (host.open(), 0);
        bus().clearTranscript();
        bus().clearApiCalls();
        return id;
    }

    SimHost host;
};

inline std::vector<uint8_t> pattern (size_t length, uint8_t seed = 1)
{
    std::vector<uint8_t> out (length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t> (seed + i * 7 + (i >> 8));
    return out;
}

} // namespace simtest
