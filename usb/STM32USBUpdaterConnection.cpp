// The USB side of STM32USBUpdater: the libusb context, the search for the one
// instrument, the choice of its DFU interface, opening it, and the seven DFU
// class requests.

#include "STM32USBUpdater.h"

#include "DfuFunctionalDescriptor.h"
#include "DfuStatusReply.h"
#include "FailureTexts.h"
#include "UsbLibraryLog.h"

namespace
{
constexpr uint16_t instrumentVendorId = 0x0483;
constexpr uint16_t instrumentProductId = 0xDF11;
constexpr uint8_t dfuInterfaceClass = 0xFE;
constexpr uint8_t dfuInterfaceSubClass = 0x01;

constexpr uint8_t requestToInterface = 0x21;   // host to device, class, interface
constexpr uint8_t requestFromInterface = 0xA1; // device to host, class, interface

bool isInstrument (libusb_device* candidate)
{
    libusb_device_descriptor descriptor {};
    return libusb_get_device_descriptor (candidate, &descriptor) == 0
        && descriptor.idVendor == instrumentVendorId
        && descriptor.idProduct == instrumentProductId;
}
// wTransferSize of a DFU interface: its functional descriptor follows one of
// the interface's alternate settings (the boot loader puts it after the last),
// or, on some devices, sits among the configuration's own extra bytes. A size
// of 0 counts as absent; any other is what the device takes, however small
// (a longer transfer would be stalled).
uint16_t transferSizeOf (const libusb_interface& interface, const libusb_config_descriptor& config)
{
    for (int a = 0; a < interface.num_altsetting; ++a)
        if (const uint16_t size = DfuFunctionalDescriptor::transferSizeIn (interface.altsetting[a].extra,
                                                                          interface.altsetting[a].extra_length);
            size > 0)
            return size;
    if (const uint16_t size = DfuFunctionalDescriptor::transferSizeIn (config.extra, config.extra_length); size > 0)
        return size;
    return STM32USBUpdater::maxBlockLength;
}

// On Linux a refused open is a matter of permissions on the device node (no
// udev rule for it), never of a driver; Windows names the driver for every
// failure, as there a wrong driver is what an owner can mend.
const char* openFailureText ([[maybe_unused]] int result)
{
#if defined(__linux__)
    if (result == LIBUSB_ERROR_ACCESS)
        return FailureTexts::noPermission;
#endif
    return FailureTexts::openFailed;
}
} // namespace

STM32USBUpdater::STM32USBUpdater()
{
    // libusb's error lines go to the update's log, never onto the owner's
    // terminal; set before the context exists, so that none escapes.
    UsbLibraryLog::install();
    if (libusb_init (&usbContext) < 0)
    {
        // Nothing may be asked of libusb without a context; the panel shows why.
        usbContext = nullptr;
        usbStartError = FailureTexts::usbNotStarted;
        return;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    libusb_set_debug (usbContext, LIBUSB_LOG_LEVEL_ERROR);
#pragma GCC diagnostic pop
}

STM32USBUpdater::~STM32USBUpdater()
{
    // Given back in the reverse order of taking, before the context goes.
    if (deviceHandle != nullptr)
    {
        libusb_release_interface (deviceHandle, interfaceNumber);
        libusb_close (deviceHandle);
    }
    if (device != nullptr)
        libusb_unref_device (device);
    if (usbContext != nullptr)
        libusb_exit (usbContext);
    // Lines of a context that has gone belong to no update that may follow.
    UsbLibraryLog::discard();
}

bool STM32USBUpdater::isDeviceFound()
{
    return device != nullptr;
}

int STM32USBUpdater::findDevice()
{
    if (usbContext == nullptr)
        return 0; // an empty bus; nothing can have been selected

    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list (usbContext, &list);

    libusb_device* candidate = nullptr;
    bool several = false;
    for (ssize_t i = 0; i < count; ++i)
    {
        if (! isInstrument (list[i]))
            continue;
        if (candidate == nullptr)
            candidate = list[i];
        else
            several = true;
    }

    const auto freeList = [list] {
        if (list != nullptr)
            libusb_free_device_list (list, 1);
    };

    if (several)
    {
        message = FailureTexts::multipleInstruments;
        freeList();
        return -1;
    }
    // The notice lasts only while several are attached, so that an update
    // started later still ends with its own text.
    if (message == FailureTexts::multipleInstruments)
        message = successText();

    if (candidate == device)
    {
        freeList();
        return 0;
    }

    if (device != nullptr)
    {
        libusb_unref_device (device);
        device = nullptr;
    }
    if (candidate != nullptr)
    {
        device = libusb_ref_device (candidate);
        if (! chooseDfuInterface())
        {
            libusb_unref_device (device);
            device = nullptr;
        }
    }
    freeList();
    return 1;
}

bool STM32USBUpdater::chooseDfuInterface()
{
    libusb_device_descriptor descriptor {};
    if (libusb_get_device_descriptor (device, &descriptor) != 0)
        return false;

    bool chosen = false;
    for (uint8_t index = 0; index < descriptor.bNumConfigurations && ! chosen; ++index)
    {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_config_descriptor (device, index, &config) != 0 || config == nullptr)
            continue;

        // Only the first alternate setting of each interface counts: the
        // requests always go to alternate setting 0.
        for (int i = 0; i < config->bNumInterfaces && ! chosen; ++i)
        {
            const libusb_interface& interface = config->interface[i];
            if (interface.num_altsetting < 1)
                continue;
            const libusb_interface_descriptor& first = interface.altsetting[0];
            if (first.bInterfaceClass == dfuInterfaceClass && first.bInterfaceSubClass == dfuInterfaceSubClass)
            {
                interfaceNumber = int8_t (first.bInterfaceNumber);
                layoutStringIndex = first.iInterface;
                alternateSetting = 0;
                transferSize = transferSizeOf (interface, *config);
                chosen = true;
            }
        }
        libusb_free_config_descriptor (config);
    }
    return chosen;
}

int STM32USBUpdater::openDevice()
{
    if (device == nullptr)
    {
        // The instrument went away just before the click.
        message = FailureTexts::openFailed;
        return LIBUSB_ERROR_NO_DEVICE;
    }

    int result = libusb_open (device, &deviceHandle);
    if (result < 0)
    {
        deviceHandle = nullptr;
        message = openFailureText (result);
        return result;
    }

    result = libusb_claim_interface (deviceHandle, interfaceNumber);
    if (result < 0)
    {
        libusb_close (deviceHandle);
        deviceHandle = nullptr;
        message = FailureTexts::claimFailed;
        return result;
    }

    result = libusb_set_interface_alt_setting (deviceHandle, interfaceNumber, alternateSetting);
    if (result < 0)
    {
        libusb_release_interface (deviceHandle, interfaceNumber);
        libusb_close (deviceHandle);
        deviceHandle = nullptr;
        message = FailureTexts::altSettingFailed;
        return result;
    }
    return result;
}

DeviceIdentity STM32USBUpdater::identify()
{
    DeviceIdentity identity;
    libusb_device_descriptor descriptor {};
    if (device == nullptr || libusb_get_device_descriptor (device, &descriptor) != 0)
        return identity;

    identity.present = true;
    identity.vendorId = descriptor.idVendor;
    identity.productId = descriptor.idProduct;
    identity.bcdDevice = descriptor.bcdDevice;
    identity.bus = libusb_get_bus_number (device);
    identity.address = libusb_get_device_address (device);
    identity.interfaceNumber = interfaceNumber;
    identity.transferSize = transferSize;
    if (deviceHandle != nullptr && descriptor.iSerialNumber != 0)
    {
        unsigned char serial[128] = {};
        const int length = libusb_get_string_descriptor_ascii (deviceHandle, descriptor.iSerialNumber, serial,
                                                               sizeof (serial));
        if (length > 0)
            identity.serial.assign (reinterpret_cast<const char*> (serial), size_t (length));
    }
    return identity;
}

int STM32USBUpdater::classRequest (uint8_t requestType, uint8_t request, uint16_t value,
                                   unsigned char* data, uint16_t length)
{
    const int result = libusb_control_transfer (deviceHandle, requestType, request, value,
                                                uint16_t (interfaceNumber), data, length, transferTimeout);
    // A status request is reported by dfuGetStatus, with what its reply meant.
    if (requestObserver != nullptr && request != dfu::DFU_GETSTATUS)
        requestObserver->requestDone (request, value, length, data, result);
    return result;
}

int STM32USBUpdater::dfuDetach (uint16_t timeout)
{
    return classRequest (requestToInterface, dfu::DFU_DETACH, timeout, nullptr, 0);
}

int STM32USBUpdater::dfuDownload (const unsigned char* data, uint16_t length, uint16_t blockNumber)
{
    // libusb's signature serves both directions; an OUT transfer only reads the
    // buffer, so the image can go out straight from read-only memory.
    return classRequest (requestToInterface, dfu::DFU_DNLOAD, blockNumber, const_cast<unsigned char*> (data), length);
}

int STM32USBUpdater::dfuUpload (unsigned char* data, uint16_t length, uint16_t blockNumber)
{
    return classRequest (requestFromInterface, dfu::DFU_UPLOAD, blockNumber, data, length);
}

int STM32USBUpdater::dfuGetStatus()
{
    unsigned char bytes[DfuStatusReply::replyLength] = {};
    const int result = classRequest (requestFromInterface, dfu::DFU_GETSTATUS, 0, bytes, sizeof (bytes));

    const DfuStatusReply reply = DfuStatusReply::decode (bytes, result);
    dfuStatus = reply.status;
    pollTimeout = reply.pollTimeout;
    dfuState = reply.state;
    statusStringIndex = reply.stringIndex;
    if (requestObserver != nullptr)
        requestObserver->statusRead (result, dfuStatus, pollTimeout, dfuState);
    return result == DfuStatusReply::replyLength ? reply.status : result;
}

int STM32USBUpdater::dfuClearStatus()
{
    return classRequest (requestToInterface, dfu::DFU_CLRSTATUS, 0, nullptr, 0);
}

int STM32USBUpdater::dfuGetState()
{
    unsigned char state = 0;
    const int result = classRequest (requestFromInterface, dfu::DFU_GETSTATE, 0, &state, 1);
    return result == 1 ? state : result;
}

int STM32USBUpdater::dfuAbort()
{
    return classRequest (requestToInterface, dfu::DFU_ABORT, 0, nullptr, 0);
}
