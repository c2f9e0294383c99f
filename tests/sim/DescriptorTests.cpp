// Descriptors as the boot loader sends them, byte for byte, and as libusb
// hands them to a program; the variants tests ask for; string reading with
// libusb's get_string_descriptor_ascii semantics.

#include "SimHost.h"

#include <cstdio>
#include <string>

using namespace simtest;
using dfusim::DeviceProfile;
using dfusim::DfuPlacement;

namespace
{
using Bytes = std::vector<uint8_t>;

// Sends a raw GET_DESCRIPTOR and returns the bytes that arrived. length is both the buffer size
// and the wLength of the request, so a short one tests truncation. An error gives an empty result,
// which the tests expect where a descriptor doesn't exist.
Bytes getDescriptor (libusb_device_handle* handle, uint8_t requestType, uint8_t type, uint8_t index, uint16_t wIndex,
                     uint16_t length = 255)
{
    Bytes out (length);
    // wValue holds the type in its high byte and the index in its low byte: type 2, index 1 goes
    // out as 0x0201.
    const int r = libusb_control_transfer (handle, requestType, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                           static_cast<uint16_t> (type << 8 | index), wIndex, out.data(), length, 1000);
    // libusb returns a negative code on failure; cast to a size it would be huge, so it becomes 0
    // here.
    out.resize (r > 0 ? static_cast<size_t> (r) : 0);
    return out;
}

// "if<n>:[class/sub/proto s<iInterface> ...] extra=<bytes of the last alt>" per interface.
std::string summarise (const libusb_config_descriptor& config)
{
    std::string out;
    char buffer[64];
    for (int i = 0; i < config.bNumInterfaces; ++i)
    {
        const libusb_interface& iface = config.interface[i];
        std::snprintf (buffer, sizeof (buffer), "%sif%d:[", i == 0 ? "" : " ", iface.altsetting[0].bInterfaceNumber);
        out += buffer;
        for (int a = 0; a < iface.num_altsetting; ++a)
        {
            const auto& alt = iface.altsetting[a];
            std::snprintf (buffer, sizeof (buffer), "%s%d:%02X/%02X/%02X s%d", a == 0 ? "" : " ", alt.bAlternateSetting,
                           alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol, alt.iInterface);
            out += buffer;
            // libusb puts descriptors it doesn't decode into the extra bytes of the alternate
            // setting they follow. The DFU functional descriptor comes last, so only the last
            // setting has them: 9 bytes, the second of which is the type, 0x21 printed as 33.
            if (alt.extra_length > 0)
                out += " +" + std::to_string (alt.extra_length) + "B(type " + std::to_string (alt.extra[1]) + ")";
        }
        out += "]";
    }
    return out;
}
} // namespace

using Descriptors = SimTest;

TEST_F (Descriptors, DefaultBootLoaderSendsItsDeviceAndConfigurationBytes)
{
    attachAndOpen();
    const Bytes device {
        0x12, 0x01, 0x00, 0x02, // bLength, DEVICE, bcdUSB 2.00
        0x00, 0x00, 0x00, 0x40, // class per interface, EP0 64 bytes
        0x83, 0x04, 0x11, 0xDF, // VID 0x0483, PID 0xDF11
        0x00, 0x22,             // bcdDevice 0x2200
        0x01, 0x02, 0x03, 0x01  // manufacturer, product, serial strings; one configuration
    };
    // The total length 0x24 is four parts of 9 bytes each, so one more alternate setting would
    // make it 45. The power byte counts units of 2 mA: 0x32 is 50 units, or 100 mA.
    const Bytes configuration {
        0x09, 0x02, 0x24, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x32, // 36 bytes, one interface, self powered, 100 mA
        0x09, 0x04, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x02, 0x04, // interface 0 alt 0: DFU mode, layout string 4
        0x09, 0x04, 0x00, 0x01, 0x00, 0xFE, 0x01, 0x02, 0x05, // interface 0 alt 1: DFU mode, layout string 5
        0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01  // DFU functional: 0x0B, detach 255, 2048, DfuSe 1.1a
    };
    EXPECT_EQ (getDescriptor (host.handle, 0x80, 1, 0, 0), device);
    EXPECT_EQ (getDescriptor (host.handle, 0x80, 2, 0, 0), configuration);
    EXPECT_EQ (getDescriptor (host.handle, 0x80, 2, 0, 0, 9), Bytes (configuration.begin(), configuration.begin() + 9))
        << "a short request gets the first bytes, as hosts read wTotalLength";
    // 0x81 addresses the interface instead of the device. The functional descriptor can be read
    // alone this way and must equal the last 9 bytes of the configuration.
    EXPECT_EQ (getDescriptor (host.handle, 0x81, 0x21, 0, 0), Bytes (configuration.end() - 9, configuration.end()));
    EXPECT_EQ (getDescriptor (host.handle, 0x80, 3, 0, 0), (Bytes { 0x04, 0x03, 0x09, 0x04 }));
    EXPECT_EQ (getDescriptor (host.handle, 0x80, 3, 9, 0x0409), Bytes {}) << "no string 9";
    EXPECT_EQ (getDescriptor (host.handle, 0x80, 2, 1, 0), Bytes {}) << "no configuration 1";
}

// Checks the simulated configuration through libusb's own structures. The DFU settings keep
// strings 4 and 5 wherever they are placed: behind a vendor setting on the same interface they
// only move from alternate settings 0 and 1 to 1 and 2.
TEST_F (Descriptors, LibusbParsesTheConfigurationOfEachPlacement)
{
    struct Case { DfuPlacement placement; std::string expected; };
    const Case cases[] = {
        { DfuPlacement::Interface0, "if0:[0:FE/01/02 s4 1:FE/01/02 s5 +9B(type 33)]" },
        { DfuPlacement::Interface1, "if0:[0:FF/00/00 s0] if1:[0:FE/01/02 s4 1:FE/01/02 s5 +9B(type 33)]" },
        { DfuPlacement::SecondAltSetting, "if0:[0:FF/00/00 s0 1:FE/01/02 s4 2:FE/01/02 s5 +9B(type 33)]" },
        { DfuPlacement::None, "if0:[0:FF/00/00 s0]" },
    };
    for (const Case& c : cases)
    {
        // Each case needs a bus with just its own device: the list below must count 1, and entry 0
        // must be that device.
        resetBus();
        auto profile = DeviceProfile::defaults();
        profile.placement = c.placement;
        bus().attach (profile);
        libusb_context* context = nullptr;
        ASSERT_EQ (libusb_init (&context), 0);
        libusb_device** list = nullptr;
        ASSERT_EQ (libusb_get_device_list (context, &list), 1);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ (libusb_get_config_descriptor (list[0], 0, &config), 0);
        EXPECT_EQ (summarise (*config), c.expected);
        libusb_free_config_descriptor (config);
        EXPECT_EQ (libusb_get_config_descriptor (list[0], 1, &config), LIBUSB_ERROR_NOT_FOUND);
        libusb_free_device_list (list, 1);
        libusb_exit (context);
    }
}

// A GETSTATUS answered in full gives 6; one sent to a setting of another class stalls, which
// libusb reports as LIBUSB_ERROR_PIPE. With SecondAltSetting the same interface gives both
// results, so the selected alternate setting decides, not the interface number alone.
TEST_F (Descriptors, DfuRequestsReachOnlyADfuAlternateSetting)
{
    struct Case { DfuPlacement placement; int interface; int alt; int expected; };
    const Case cases[] = {
        { DfuPlacement::Interface1, 1, 0, 6 },
        { DfuPlacement::Interface1, 0, 0, LIBUSB_ERROR_PIPE },
        { DfuPlacement::SecondAltSetting, 0, 0, LIBUSB_ERROR_PIPE },
        { DfuPlacement::SecondAltSetting, 0, 1, 6 },
        { DfuPlacement::None, 0, 0, LIBUSB_ERROR_PIPE },
    };
    for (const Case& c : cases)
    {
        resetBus();
        auto profile = DeviceProfile::defaults();
        profile.placement = c.placement;
        bus().attach (profile);
        ASSERT_EQ (host.open (c.interface, c.alt), 0);
        EXPECT_EQ (host.getStatus().result, c.expected)
            << "placement " << static_cast<int> (c.placement) << " interface " << c.interface << " alt " << c.alt;
        host.close();
    }
}

TEST_F (Descriptors, IdentityOfTheProfileShowsInTheDeviceDescriptorAndStrings)
{
    auto profile = DeviceProfile::defaults();
    profile.vendorId = 0x1209;
    profile.productId = 0x0001;
    profile.bcdDevice = 0x0200;
    profile.serial = "ABC123";
    bus().attach (profile);
    ASSERT_EQ (host.open(), 0);
    libusb_device_descriptor d {};
    ASSERT_EQ (libusb_get_device_descriptor (libusb_get_device (host.handle), &d), 0);
    EXPECT_EQ (d.idVendor, 0x1209);
    EXPECT_EQ (d.idProduct, 0x0001);
    EXPECT_EQ (d.bcdDevice, 0x0200);
    unsigned char text[64];
    // The result counts characters without the terminator: 6 for ABC123. The buffer can be used
    // again for the other strings because each read ends its text with a zero.
    EXPECT_EQ (libusb_get_string_descriptor_ascii (host.handle, d.iSerialNumber, text, sizeof (text)), 6);
    EXPECT_STREQ (reinterpret_cast<char*> (text), "ABC123");
    EXPECT_EQ (libusb_get_string_descriptor_ascii (host.handle, d.iManufacturer, text, sizeof (text)), 18);
    EXPECT_STREQ (reinterpret_cast<char*> (text), "STMicroelectronics");
    EXPECT_EQ (libusb_get_string_descriptor_ascii (host.handle, d.iProduct, text, sizeof (text)), 17);
    EXPECT_STREQ (reinterpret_cast<char*> (text), "STM32  BOOTLOADER");
}

TEST_F (Descriptors, StringReadingFollowsLibusbAsciiSemantics)
{
    auto profile = DeviceProfile::defaults();
    // Each of the two bytes comes back as its own '?', so the text read back has 27 characters.
    profile.altSettings[0].layout = "@Fl\xC3\xA4sh /0x08000000/64*02Kg"; // two bytes outside ASCII
    // A descriptor's length is one byte, at most 255. Less the 2 header bytes, that leaves room
    // for 126 characters of 2 bytes, so 74 of these 200 are lost.
    profile.altSettings[1].layout = std::string (200, 'x');
    attachAndOpen (profile);

    struct Case { uint8_t index; int length; int expectedResult; std::string expectedText; };
    // String 0 is turned down by libusb itself, as it is the language table and not a text; string
    // 9 gets as far as the device and stalls there.
    const Case cases[] = {
        { 4, 128, 27, "@Fl??sh /0x08000000/64*02Kg" },
        { 4, 8, 7, "@Fl??sh" },                   // cut to length - 1, NUL-terminated
        { 5, 256, 126, std::string (126, 'x') },  // a descriptor carries at most 126 characters
        { 5, 128, 126, std::string (126, 'x') },
        { 0, 128, LIBUSB_ERROR_INVALID_PARAM, "" },
        { 9, 128, LIBUSB_ERROR_PIPE, "" },
    };
    for (const Case& c : cases)
    {
        // Filled with 0xAA so that a missing terminator shows in the text comparison instead of
        // being hidden by zeros.
        std::vector<unsigned char> buffer (static_cast<size_t> (c.length), 0xAA);
        const int r = libusb_get_string_descriptor_ascii (host.handle, c.index, buffer.data(), c.length);
        EXPECT_EQ (r, c.expectedResult) << "string " << int (c.index) << " length " << c.length;
        if (r >= 0)
        {
            EXPECT_EQ (std::string (reinterpret_cast<char*> (buffer.data())), c.expectedText);
        }
    }
    // Each read asks for the language table first, then the string in that language.
    const auto lines = bus().transcript();
    ASSERT_GE (lines.size(), 2u);
    EXPECT_EQ (lines[0], "GET_DESCRIPTOR type=3 index=0 wIndex=0x0000 len=255 -> 4");
    // 56 is 2 header bytes plus 27 characters of 2 bytes.
    EXPECT_EQ (lines[1], "GET_DESCRIPTOR type=3 index=4 wIndex=0x0409 len=255 -> 56");
}

TEST_F (Descriptors, FamilyProfilesCarryTheirLayouts)
{
    struct Case { DeviceProfile profile; std::string flash; size_t alts; uint16_t bcd; };
    // The sizes can be multiplied out: f4 has 4*16 + 64 + 7*128 = 1024 KB, and l0 has 1536*128
    // bytes = 192 KB, as its unit has no K. The last profile puts 12 sectors of type 'a' before
    // its 116 of type 'g'.
    const Case cases[] = {
        { DeviceProfile::defaults(), "@Internal Flash  /0x08000000/064*0002Kg", 2, 0x2200 },
        { DeviceProfile::f1(), "@Internal Flash  /0x08000000/128*002Kg", 2, 0x2000 },
        { DeviceProfile::f4(), "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", 4, 0x2200 },
        { DeviceProfile::l4(), "@Internal Flash  /0x08000000/0256*0002Kg", 3, 0x2200 },
        { DeviceProfile::h7(), "@Internal Flash   /0x08000000/16*128Kg", 2, 0x0200 },
        { DeviceProfile::l0(), "@Internal Flash /0x08000000/1536*128g", 1, 0x0200 },
        { DeviceProfile::readOnlyFirst(), "@Internal Flash  /0x08000000/12*001Ka,116*001Kg", 1, 0x2000 },
    };
    for (const Case& c : cases)
    {
        resetBus();
        attachAndOpen (c.profile);
        unsigned char text[128];
        ASSERT_GT (libusb_get_string_descriptor_ascii (host.handle, 4, text, sizeof (text)), 0);
        EXPECT_EQ (std::string (reinterpret_cast<char*> (text)), c.flash) << c.profile.family;
        EXPECT_EQ (c.profile.altSettings.size(), c.alts) << c.profile.family;
        libusb_device_descriptor d {};
        libusb_get_device_descriptor (libusb_get_device (host.handle), &d);
        EXPECT_EQ (d.bcdDevice, c.bcd) << c.profile.family;
        host.close();
    }
    // byName returns false for a name it doesn't know and otherwise fills named. With the ending
    // -errFIRMWARE the device starts in dfuERROR.
    DeviceProfile named;
    EXPECT_TRUE (DeviceProfile::byName ("F4-errFIRMWARE", named));
    EXPECT_EQ (named.initialState, dfusim::DfuState::dfuERROR);
    EXPECT_FALSE (DeviceProfile::byName ("f9", named));
    for (const char* key : { "l0", "read-only-first" })
    {
        EXPECT_TRUE (DeviceProfile::byName (key, named)) << key;
        EXPECT_EQ (named.altSettings.size(), 1u) << key;
    }
}
