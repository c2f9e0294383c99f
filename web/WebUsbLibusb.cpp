// The libusb-1.0 calls the engine makes, carried out over WebUSB in the
// page's worker, as sim/ carries them out over the simulated bus. Each call
// that reaches the device awaits its promise through Asyncify; the worker's
// script (engine-worker.js, `VeltaroUsb`) holds the USBDevice objects, and
// this side the libusb structures the engine keeps pointers to. A device is
// known by the number the worker gave its USBDevice; while the engine holds a
// reference, the same device always comes back as the same pointer, as with
// libusb. The descriptors are read from the device once, when it is first
// seen, as the kernel does on enumeration: WebUSB reports neither the string
// indices nor the class-specific descriptors the engine reads.
// Thread: the worker's one thread.

#include "UsbConfigParser.h"

#include <emscripten.h>
#include <libusb.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

struct libusb_context
{
    int unused = 0;
};

struct libusb_device
{
    int id = 0;
    int references = 0;
    libusb_device_descriptor descriptor {};
    std::vector<unsigned char> configuration;
};

struct libusb_device_handle
{
    libusb_device* device = nullptr;
};

namespace
{
std::map<int, libusb_device*> knownDevices;
std::map<const libusb_config_descriptor*, std::unique_ptr<UsbConfigParser::Parsed>> parsedConfigs;

constexpr int deviceDescriptorLength = 18;
constexpr int longestConfiguration = 4096;

libusb_device_descriptor decodeDeviceDescriptor (const unsigned char* b)
{
    libusb_device_descriptor d {};
    d.bLength = b[0];
    d.bDescriptorType = b[1];
    d.bcdUSB = uint16_t (b[2] | b[3] << 8);
    d.bDeviceClass = b[4];
    d.bDeviceSubClass = b[5];
    d.bDeviceProtocol = b[6];
    d.bMaxPacketSize0 = b[7];
    d.idVendor = uint16_t (b[8] | b[9] << 8);
    d.idProduct = uint16_t (b[10] | b[11] << 8);
    d.bcdDevice = uint16_t (b[12] | b[13] << 8);
    d.iManufacturer = b[14];
    d.iProduct = b[15];
    d.iSerialNumber = b[16];
    d.bNumConfigurations = b[17];
    return d;
}

void unreference (libusb_device* device)
{
    if (--device->references > 0)
        return;
    knownDevices.erase (device->id);
    delete device;
}
} // namespace

// ---- the worker's side (engine-worker.js)

EM_JS (int, webusbAvailable, (), { return VeltaroUsb.available() ? 1 : 0; });
EM_ASYNC_JS (int, webusbList, (int* ids, int capacity), { return await VeltaroUsb.list(ids, capacity); });
EM_ASYNC_JS (int, webusbDescriptors, (int id, unsigned char* device, unsigned char* config, int capacity),
             { return await VeltaroUsb.descriptors(id, device, config, capacity); });
EM_ASYNC_JS (int, webusbOpen, (int id), { return await VeltaroUsb.open(id); });
EM_ASYNC_JS (void, webusbClose, (int id), { await VeltaroUsb.close(id); });
EM_ASYNC_JS (int, webusbClaim, (int id, int interfaceNumber), { return await VeltaroUsb.claim(id, interfaceNumber); });
EM_ASYNC_JS (int, webusbRelease, (int id, int interfaceNumber),
             { return await VeltaroUsb.release(id, interfaceNumber); });
EM_ASYNC_JS (int, webusbSetAlternate, (int id, int interfaceNumber, int alternate),
             { return await VeltaroUsb.setAlternate(id, interfaceNumber, alternate); });
EM_ASYNC_JS (int, webusbControl,
             (int id, int requestType, int request, int value, int index, unsigned char* data, int length, int timeout),
             { return await VeltaroUsb.control(id, requestType, request, value, index, data, length, timeout); });

// ---- libusb

extern "C" {

int libusb_init (libusb_context** context)
{
    if (! webusbAvailable())
        return LIBUSB_ERROR_NOT_SUPPORTED;
    if (context != nullptr)
        *context = new libusb_context;
    return LIBUSB_SUCCESS;
}

void libusb_exit (libusb_context* context)
{
    delete context;
}

void libusb_set_debug (libusb_context*, int) {}

// WebUSB keeps no log of its own that could be handed on.
void libusb_set_log_cb (libusb_context*, libusb_log_cb, int) {}

const char* libusb_error_name (int code)
{
    switch (code)
    {
        case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
        default: return code > 0 ? "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED" : "**UNKNOWN**";
    }
}

ssize_t libusb_get_device_list (libusb_context*, libusb_device*** list)
{
    constexpr int capacity = 64;
    int ids[capacity] = {};
    const int count = webusbList (ids, capacity);
    if (count < 0)
        return count;

    auto** devices = new libusb_device*[size_t (count) + 1];
    int listed = 0;
    for (int i = 0; i < count; ++i)
    {
        libusb_device* device = nullptr;
        if (const auto known = knownDevices.find (ids[i]); known != knownDevices.end())
        {
            device = known->second;
        }
        else
        {
            unsigned char bytes[deviceDescriptorLength] = {};
            std::vector<unsigned char> config (longestConfiguration);
            const int configLength = webusbDescriptors (ids[i], bytes, config.data(), int (config.size()));
            if (configLength < 0)
                continue; // gone again before it could be read
            device = new libusb_device;
            device->id = ids[i];
            device->descriptor = decodeDeviceDescriptor (bytes);
            config.resize (size_t (configLength));
            device->configuration = std::move (config);
            knownDevices[device->id] = device;
        }
        ++device->references;
        devices[listed++] = device;
    }
    devices[listed] = nullptr;
    *list = devices;
    return listed;
}

void libusb_free_device_list (libusb_device** list, int unrefDevices)
{
    if (list == nullptr)
        return;
    if (unrefDevices != 0)
        for (auto** d = list; *d != nullptr; ++d)
            unreference (*d);
    delete[] list;
}

libusb_device* libusb_ref_device (libusb_device* device)
{
    ++device->references;
    return device;
}

void libusb_unref_device (libusb_device* device)
{
    if (device != nullptr)
        unreference (device);
}

int libusb_get_device_descriptor (libusb_device* device, libusb_device_descriptor* descriptor)
{
    *descriptor = device->descriptor;
    return LIBUSB_SUCCESS;
}

int libusb_get_config_descriptor (libusb_device* device, uint8_t index, libusb_config_descriptor** config)
{
    // Only the configuration in use is read (the boot loader has one).
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    auto parsed = UsbConfigParser::parse (device->configuration.data(), int (device->configuration.size()));
    if (parsed == nullptr)
        return LIBUSB_ERROR_IO;
    *config = &parsed->config;
    parsedConfigs[*config] = std::move (parsed);
    return LIBUSB_SUCCESS;
}

void libusb_free_config_descriptor (libusb_config_descriptor* config)
{
    parsedConfigs.erase (config);
}

// WebUSB names neither the bus nor the address: the bus reads 0, the address
// the page's number for the device.
uint8_t libusb_get_bus_number (libusb_device*)
{
    return 0;
}

uint8_t libusb_get_device_address (libusb_device* device)
{
    return uint8_t (device->id);
}

int libusb_open (libusb_device* device, libusb_device_handle** handle)
{
    const int result = webusbOpen (device->id);
    if (result < 0)
        return result;
    *handle = new libusb_device_handle;
    (*handle)->device = libusb_ref_device (device);
    return LIBUSB_SUCCESS;
}

void libusb_close (libusb_device_handle* handle)
{
    if (handle == nullptr)
        return;
    webusbClose (handle->device->id);
    unreference (handle->device);
    delete handle;
}

int libusb_claim_interface (libusb_device_handle* handle, int interfaceNumber)
{
    return webusbClaim (handle->device->id, interfaceNumber);
}

int libusb_release_interface (libusb_device_handle* handle, int interfaceNumber)
{
    return webusbRelease (handle->device->id, interfaceNumber);
}

int libusb_set_interface_alt_setting (libusb_device_handle* handle, int interfaceNumber, int alternate)
{
    return webusbSetAlternate (handle->device->id, interfaceNumber, alternate);
}

int libusb_control_transfer (libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                             uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout)
{
    return webusbControl (handle->device->id, requestType, request, value, index, data, length, int (timeout));
}

// As libusb's own: the first language the device lists, the string in it,
// each UTF-16 unit outside ASCII as '?'.
int libusb_get_string_descriptor_ascii (libusb_device_handle* handle, uint8_t index, unsigned char* out, int length)
{
    if (index == 0 || out == nullptr || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    constexpr uint8_t getDescriptor = 6;
    constexpr uint16_t stringType = 3 << 8;
    unsigned char buffer[255] = {};
    int r = libusb_control_transfer (handle, LIBUSB_ENDPOINT_IN, getDescriptor, stringType, 0, buffer,
                                     sizeof (buffer), 1000);
    if (r < 0)
        return r;
    if (r < 4)
        return LIBUSB_ERROR_IO;
    const uint16_t language = uint16_t (buffer[2] | buffer[3] << 8);
    r = libusb_control_transfer (handle, LIBUSB_ENDPOINT_IN, getDescriptor, uint16_t (stringType | index), language,
                                 buffer, sizeof (buffer), 1000);
    if (r < 0)
        return r;
    if (buffer[1] != LIBUSB_DT_STRING || buffer[0] > r)
        return LIBUSB_ERROR_IO;
    int written = 0;
    for (int at = 2; at + 1 < buffer[0] && written < length - 1; at += 2)
        out[written++] = (buffer[at + 1] != 0 || buffer[at] >= 0x80) ? '?' : buffer[at];
    out[written] = 0;
    return written;
}

} // extern "C"
