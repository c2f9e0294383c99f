// The configuration descriptor as the web page reads it from the device,
// turned into the tree the engine walks: the boot loader's own layout, the
// places a functional descriptor can sit, and bytes that lie.

#include "UsbConfigParser.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

// The boot loader's configuration: one DFU interface with two alternate
// settings (flash, option bytes), the DFU functional descriptor after the last.
const Bytes bootLoader = {
    0x09, 0x02, 0x24, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x32, // configuration, wTotalLength 36, 1 interface
    0x09, 0x04, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x02, 0x04, // interface 0 alt 0, DFU class, iInterface 4
    0x09, 0x04, 0x00, 0x01, 0x00, 0xFE, 0x01, 0x02, 0x05, // interface 0 alt 1, iInterface 5
    0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01, // DFU functional: wTransferSize 2048, DFU 1.1a
};

std::unique_ptr<UsbConfigParser::Parsed> parse (const Bytes& b)
{
    return UsbConfigParser::parse (b.data(), int (b.size()));
}

Bytes extraOf (const libusb_interface_descriptor& alt)
{
    return alt.extra == nullptr ? Bytes() : Bytes (alt.extra, alt.extra + alt.extra_length);
}
} // namespace

TEST (UsbConfigParser, BootLoaderConfigurationGivesOneInterfaceWithBothAlternatesAndTheFunctionalDescriptorAfterTheLast)
{
    const auto parsed = parse (bootLoader);
    ASSERT_NE (parsed, nullptr);
    const libusb_config_descriptor& c = parsed->config;
    EXPECT_EQ (c.wTotalLength, 36);
    EXPECT_EQ (c.bConfigurationValue, 1);
    ASSERT_EQ (c.bNumInterfaces, 1);
    ASSERT_EQ (c.interface[0].num_altsetting, 2);
    const libusb_interface_descriptor& flash = c.interface[0].altsetting[0];
    const libusb_interface_descriptor& options = c.interface[0].altsetting[1];
    EXPECT_EQ (flash.bInterfaceClass, 0xFE);
    EXPECT_EQ (flash.bInterfaceSubClass, 0x01);
    EXPECT_EQ (flash.iInterface, 4);
    EXPECT_EQ (options.bAlternateSetting, 1);
    EXPECT_EQ (options.iInterface, 5);
    EXPECT_EQ (flash.extra_length, 0);
    EXPECT_EQ (extraOf (options), Bytes (bootLoader.end() - 9, bootLoader.end()));
    EXPECT_EQ (c.extra_length, 0);
}

TEST (UsbConfigParser, DescriptorsBeforeTheFirstInterfaceAreTheConfigurationsOwnAndThoseAfterAnEndpointAreNoInterfaces)
{
    const Bytes bytes = {
        0x09, 0x02, 0x2D, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32, // configuration, 45 bytes, 2 interfaces
        0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x04, 0x1A, 0x01, // DFU functional among the configuration's bytes
        0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, // interface 0 (HID), one endpoint
        0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A,             // its endpoint
        0x02, 0x24,                                           // the endpoint's own class bytes
        0x09, 0x04, 0x01, 0x00, 0x00, 0xFE, 0x01, 0x02, 0x06, // interface 1, DFU
    };
    const auto parsed = parse (bytes);
    ASSERT_NE (parsed, nullptr);
    const libusb_config_descriptor& c = parsed->config;
    EXPECT_EQ (Bytes (c.extra, c.extra + c.extra_length), Bytes (bytes.begin() + 9, bytes.begin() + 18));
    ASSERT_EQ (c.bNumInterfaces, 2);
    EXPECT_EQ (c.interface[0].altsetting[0].bNumEndpoints, 0); // endpoints are not read
    EXPECT_EQ (extraOf (c.interface[0].altsetting[0]), Bytes());
    EXPECT_EQ (c.interface[1].altsetting[0].bInterfaceNumber, 1);
    EXPECT_EQ (c.interface[1].altsetting[0].iInterface, 6);
}

TEST (UsbConfigParser, BytesThatLieEndTheWalkWithWhatCameBefore)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
        int interfaces;
        int extraOfLast;
    };
    const Case cases[] = {
        { "a descriptor of length 0 never moves on",
          { 0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
            0x09, 0x04, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x02, 0x04,
            0x00, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01 }, 1, 0 },
        { "a functional descriptor running past the bytes read",
          { 0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
            0x09, 0x04, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x02, 0x04,
            0x09, 0x21, 0x0B, 0xFF }, 1, 0 },
        { "wTotalLength shorter than the bytes: the rest is not the configuration's",
          { 0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
            0x09, 0x04, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x02, 0x04,
            0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01 }, 1, 0 },
        { "an interface descriptor too short to be one is only extra bytes",
          { 0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
            0x09, 0x04, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x02, 0x04,
            0x04, 0x04, 0x01, 0x00 }, 1, 4 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto parsed = parse (c.bytes);
        ASSERT_NE (parsed, nullptr);
        ASSERT_EQ (parsed->config.bNumInterfaces, c.interfaces);
        EXPECT_EQ (parsed->config.interface[0].altsetting[0].extra_length, c.extraOfLast);
    }
}

TEST (UsbConfigParser, AnythingButAConfigurationDescriptorIsRefused)
{
    const Bytes notAConfiguration[] = {
        {},
        { 0x09, 0x02, 0x09, 0x00 },                               // shorter than its header
        { 0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x83 }, // a device descriptor
        { 0x05, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32 }, // bLength below 9
    };
    for (const auto& bytes : notAConfiguration)
        EXPECT_EQ (parse (bytes), nullptr) << bytes.size() << " bytes";
    EXPECT_EQ (UsbConfigParser::parse (nullptr, 9), nullptr);
}
