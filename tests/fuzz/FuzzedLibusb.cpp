/*
 * Implements the libusb C calls in memory, so that the engine talks to a FuzzedBootLoader instead
 * of USB hardware. What enumerating, opening, claiming and control transfers return is decided by
 * the boot loader behind FuzzedLibusb::device, which has to be set before the first of them.
 * Contexts, devices, handles and configuration descriptors are registered when created and struck
 * off when freed; a call that uses such a pointer looks it up first and aborts the process if it
 * is not there. Devices are reference-counted: the context, a device list and an open handle each
 * hold a reference of their own.
 */
#include "FuzzedLibusb.h"

#include "FuzzedBootLoader.h"

#include <libusb.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

struct libusb_context
{
    // Null until a list first shows the instrument. The context holds its own reference, so the
    // object outlives every freed list and goes at libusb_exit at the earliest.
    libusb_device* instrument = nullptr; // the same object in every list while attached
};

struct libusb_device
{
    // The creator's reference, which passes to whatever stores the pointer: a device list, or the
    // context for the instrument.
    int references = 1;
    bool instrument = false;
    // newDevice() changes only the vendor, so the other devices carry the same product number and
    // a host has to compare both.
    uint16_t vendor = 0x0483, product = 0xDF11;
};

struct libusb_device_handle
{
    libusb_device* device = nullptr;
};

namespace FuzzedLibusb
{
// Not owned: nothing here sets or frees it. Null means that no run is in progress.
FuzzedBootLoader* device = nullptr;
} // namespace FuzzedLibusb

namespace
{
// The registries compare addresses only, so a pointer that was already freed can be looked up
// without reading through it.
std::set<libusb_context*> contexts;
std::set<libusb_device*> devices;
std::set<libusb_device_handle*> handles;

// A configuration descriptor with the arrays it points into, freed as one.
struct ConfigStorage
{
    libusb_config_descriptor config {};
    std::vector<libusb_interface> interfaces;
    std::vector<std::unique_ptr<libusb_interface_descriptor[]>> altSettings;
    std::vector<std::unique_ptr<unsigned char[]>> extras;

    // Returns a copy that lives as long as this storage, or null for no bytes, which goes with an
    // extra_length of 0. Growing `extras` moves the owning pointers but not the arrays, so earlier
    // results stay valid.
    const unsigned char* keep (const std::vector<unsigned char>& bytes)
    {
        if (bytes.empty())
            return nullptr;
        // Exactly as long as the bytes, so that reading past them is caught.
        extras.emplace_back (new unsigned char[bytes.size()]);
        std::memcpy (extras.back().get(), bytes.data(), bytes.size());
        return extras.back().get();
    }
};
std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigStorage>> configs;

// Ends the run as a crash rather than returning an error code, which the host could handle and so
// hide its mistake.
[[noreturn]] void misuse (const char* what)
{
    std::fprintf (stderr, "engine fuzzer: libusb misused: %s\n", what);
    std::abort();
}

FuzzedBootLoader& bootLoader()
{
    if (FuzzedLibusb::device == nullptr)
        misuse ("called outside a run");
    return *FuzzedLibusb::device;
}

libusb_device* newDevice (bool instrument, uint16_t vendor = 0x0483)
{
    auto* d = new libusb_device;
    d->instrument = instrument;
    d->vendor = vendor;
    devices.insert (d);
    return d;
}

void checkDevice (libusb_device* d)
{
    if (devices.count (d) == 0)
        misuse ("a device that does not exist (any more)");
}

libusb_interface_descriptor interfaceDescriptor (uint8_t number, uint8_t alt, uint8_t cls, uint8_t subClass,
                                                 uint8_t stringIndex)
{
    libusb_interface_descriptor d {};
    d.bLength = LIBUSB_DT_INTERFACE_SIZE;
    d.bDescriptorType = LIBUSB_DT_INTERFACE;
    d.bInterfaceNumber = number;
    d.bAlternateSetting = alt;
    d.bInterfaceClass = cls;
    d.bInterfaceSubClass = subClass;
    d.bInterfaceProtocol = 2;
    d.iInterface = stringIndex;
    return d;
}
} // namespace

// 0 once the host has released everything. After a list with the instrument was freed but before
// libusb_exit it is 2: the context and the instrument it holds. An open handle adds 1, as its
// device is already counted.
int FuzzedLibusb::liveObjects()
{
    return int (contexts.size() + devices.size() + handles.size() + configs.size());
}

extern "C" {

int LIBUSB_CALL libusb_init (libusb_context** context)
{
    auto* c = new libusb_context;
    contexts.insert (c);
    *context = c;
    return 0;
}

void LIBUSB_CALL libusb_exit (libusb_context* context)
{
    if (contexts.erase (context) == 0)
        misuse ("libusb_exit on a context that does not exist");
    // Drops only the context's reference. If a handle or a list still holds the instrument, it
    // stays registered and liveObjects() shows it.
    if (context->instrument != nullptr)
        libusb_unref_device (context->instrument);
    delete context;
}

void LIBUSB_CALL libusb_set_debug (libusb_context*, int) {}
void LIBUSB_CALL libusb_set_log_cb (libusb_context*, libusb_log_cb, int) {}

int LIBUSB_CALL libusb_set_option (libusb_context*, enum libusb_option, ...)
{
    return 0;
}

const char* LIBUSB_CALL libusb_error_name (int)
{
    return "LIBUSB_ERROR";
}

const char* LIBUSB_CALL libusb_strerror (int)
{
    return "error";
}

ssize_t LIBUSB_CALL libusb_get_device_list (libusb_context* context, libusb_device*** list)
{
    if (contexts.count (context) == 0)
        misuse ("a device list of a context that does not exist");
    std::vector<libusb_device*> found;
    const FuzzedBootLoader::ListAnswer answer = bootLoader().nextListAnswer();
    switch (answer)
    {
        // Returns before anything is allocated, so the host gets no list to free.
        case FuzzedBootLoader::ListAnswer::error: return LIBUSB_ERROR_IO;
        case FuzzedBootLoader::ListAnswer::empty: break;
        case FuzzedBootLoader::ListAnswer::otherDevicesOnly: found.push_back (newDevice (false, 0x1209)); break;
        case FuzzedBootLoader::ListAnswer::twoInstruments:
        case FuzzedBootLoader::ListAnswer::normal:
            if (context->instrument == nullptr)
                context->instrument = newDevice (true);
            found.push_back (newDevice (false, 0x1209));
            // The list's reference, on top of the context's. After the first list the count is 2,
            // freeing the list with unreference takes it to 1, and libusb_exit to 0.
            found.push_back (libusb_ref_device (context->instrument));
            // The second instrument belongs to this list alone, so it is a new object each time
            // and goes with the list unless the host references or opens it.
            if (answer == FuzzedBootLoader::ListAnswer::twoInstruments)
                found.push_back (newDevice (true));
            break;
    }
    // One more entry for the null that ends the list; libusb_free_device_list finds the end by it,
    // having no count. An empty answer still gives an array to free.
    auto** array = new libusb_device*[found.size() + 1];
    for (size_t i = 0; i < found.size(); ++i)
        array[i] = found[i];
    array[found.size()] = nullptr;
    *list = array;
    return ssize_t (found.size());
}

void LIBUSB_CALL libusb_free_device_list (libusb_device** list, int unreference)
{
    if (list == nullptr)
        return;
    if (unreference != 0)
        for (libusb_device** d = list; *d != nullptr; ++d)
            libusb_unref_device (*d);
    delete[] list;
}

libusb_device* LIBUSB_CALL libusb_ref_device (libusb_device* d)
{
    checkDevice (d);
    ++d->references;
    return d;
}

void LIBUSB_CALL libusb_unref_device (libusb_device* d)
{
    if (d == nullptr)
        return;
    checkDevice (d);
    if (--d->references == 0)
    {
        // Struck off before the delete, so that a later use of the pointer fails in checkDevice().
        devices.erase (d);
        delete d;
    }
}

int LIBUSB_CALL libusb_get_device_descriptor (libusb_device* d, struct libusb_device_descriptor* descriptor)
{
    checkDevice (d);
    // Only the instrument's descriptor can fail; the other devices do not ask the boot loader.
    if (d->instrument && bootLoader().nextDescriptorFails())
        return LIBUSB_ERROR_IO;
    *descriptor = {};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    descriptor->idVendor = d->vendor;
    descriptor->idProduct = d->product;
    descriptor->bcdDevice = 0x2200;
    descriptor->bNumConfigurations = 1;
    return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number (libusb_device* d)
{
    checkDevice (d);
    return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address (libusb_device* d)
{
    checkDevice (d);
    return 1;
}

int LIBUSB_CALL libusb_get_config_descriptor (libusb_device* d, uint8_t index, struct libusb_config_descriptor** config)
{
    checkDevice (d);
    // The device descriptor announces one configuration, so 0 is the only valid index.
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    FuzzedBootLoader& device = bootLoader();
    if (d->instrument && device.nextDescriptorFails())
        return LIBUSB_ERROR_IO;

    auto storage = std::make_unique<ConfigStorage>();
    const uint8_t layoutIndex = device.layoutStringIndex;
    // Each set of alternate settings gets an array of its own on the heap, so the pointer kept in
    // `interfaces` survives when either vector grows.
    const auto addInterface = [&storage] (std::initializer_list<libusb_interface_descriptor> alts) {
        storage->altSettings.emplace_back (new libusb_interface_descriptor[alts.size()]);
        std::copy (alts.begin(), alts.end(), storage->altSettings.back().get());
        storage->interfaces.push_back ({ storage->altSettings.back().get(), int (alts.size()) });
    };
    if (! d->instrument || device.dfuOnInterfaceOne)
        addInterface ({ interfaceDescriptor (0, 0, 0x03, 0x00, 0) }); // a HID interface first
    if (d->instrument)
    {
        const uint8_t number = device.interfaceNumber();
        // With dfuOnlySecondAltSetting the first setting is of class 0xFF and names no string,
        // leaving 0xFE to the second. The extra bytes hang on the first setting in both cases.
        auto first = device.dfuOnlySecondAltSetting ? interfaceDescriptor (number, 0, 0xFF, 0x01, 0)
                                                    : interfaceDescriptor (number, 0, 0xFE, 0x01, layoutIndex);
        first.extra = storage->keep (device.interfaceExtra);
        first.extra_length = int (device.interfaceExtra.size());
        // The next string index, so a layoutStringIndex of 4 gives this setting 5.
        auto second = interfaceDescriptor (number, 1, 0xFE, 0x01, uint8_t (layoutIndex + 1));
        addInterface ({ first, second });
    }
    storage->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    storage->config.bDescriptorType = LIBUSB_DT_CONFIG;
    storage->config.bNumInterfaces = uint8_t (storage->interfaces.size());
    storage->config.bConfigurationValue = 1;
    // Taken only after the last addInterface(), since another push_back could move the array.
    storage->config.interface = storage->interfaces.data();
    if (d->instrument)
    {
        storage->config.extra = storage->keep (device.configExtra);
        storage->config.extra_length = int (device.configExtra.size());
    }
    *config = &storage->config;
    // Moving the unique_ptr leaves the storage where it is, so the pointer just handed out stays
    // valid and serves as the key by which it is freed.
    configs[*config] = std::move (storage);
    return 0;
}

int LIBUSB_CALL libusb_get_active_config_descriptor (libusb_device* d, struct libusb_config_descriptor** config)
{
    return libusb_get_config_descriptor (d, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor (struct libusb_config_descriptor* config)
{
    if (config == nullptr)
        return;
    if (configs.erase (config) == 0)
        misuse ("freeing a configuration descriptor twice or one it did not get");
}

int LIBUSB_CALL libusb_open (libusb_device* d, libusb_device_handle** handle)
{
    checkDevice (d);
    if (! d->instrument)
        misuse ("opened a device that is not the instrument");
    const int result = bootLoader().nextOpenResult();
    if (result < 0)
        return result;
    auto* h = new libusb_device_handle;
    // The handle's own reference lets the host free the device list while the device is open;
    // libusb_close gives it back.
    h->device = libusb_ref_device (d);
    handles.insert (h);
    *handle = h;
    return 0;
}

void LIBUSB_CALL libusb_close (libusb_device_handle* handle)
{
    if (handle == nullptr)
        return;
    // Checked before handle->device is read, so a second close aborts instead of touching freed
    // memory.
    if (handles.erase (handle) == 0)
        misuse ("closing a handle twice or one it did not open");
    libusb_unref_device (handle->device);
    delete handle;
}

static void checkHandle (libusb_device_handle* handle)
{
    if (handles.count (handle) == 0)
        misuse ("a handle that is not open");
}

int LIBUSB_CALL libusb_claim_interface (libusb_device_handle* handle, int number)
{
    checkHandle (handle);
    return bootLoader().nextClaimResult (number);
}

int LIBUSB_CALL libusb_release_interface (libusb_device_handle* handle, int)
{
    checkHandle (handle);
    return 0;
}

int LIBUSB_CALL libusb_set_interface_alt_setting (libusb_device_handle* handle, int number, int alternateSetting)
{
    checkHandle (handle);
    return bootLoader().nextSetAltResult (number, alternateSetting);
}

int LIBUSB_CALL libusb_control_transfer (libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                                         uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                         unsigned int timeout)
{
    checkHandle (handle);
    if (data == nullptr && length > 0)
        misuse ("a control transfer with a length and no buffer");
    return bootLoader().controlTransfer (requestType, request, value, index, data, length, timeout);
}

// Both requests go through libusb_control_transfer, so the boot loader can fault either one, and
// its error is passed on unchanged.
int LIBUSB_CALL libusb_get_string_descriptor_ascii (libusb_device_handle* handle, uint8_t index, unsigned char* data,
                                                    int length)
{
    checkHandle (handle);
    // As libusb: the language table, then the string in the first language,
    // folded to ASCII with '?' for anything else.
    if (index == 0 || data == nullptr || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char buffer[255];
    int result = libusb_control_transfer (handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                          LIBUSB_DT_STRING << 8, 0, buffer, sizeof (buffer), 1000);
    if (result < 0)
        return result;
    // Two header bytes and one language number are the least that can be used. Bytes 0x09, 0x04
    // make language 0x0409, low byte first.
    if (result < 4)
        return LIBUSB_ERROR_IO;
    const auto language = uint16_t (buffer[2] | buffer[3] << 8);
    result = libusb_control_transfer (handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                      uint16_t (LIBUSB_DT_STRING << 8 | index), language, buffer, sizeof (buffer), 1000);
    if (result < 0)
        return result;
    // A length byte above what arrived would make the loop read bytes that this transfer did not
    // deliver.
    if (result < 2 || buffer[1] != LIBUSB_DT_STRING || buffer[0] > result)
        return LIBUSB_ERROR_IO;
    int out = 0;
    // Characters are two bytes, low byte first, after the two header bytes: a length of 8 gives
    // three, and an odd last byte is dropped. U+0141 has the low byte of 'A' but a non-zero high
    // byte, so it becomes '?'. Stopping at length - 1 leaves room for the terminator, which the
    // returned count excludes.
    for (int in = 2; in + 1 < buffer[0] && out < length - 1; in += 2)
        data[out++] = (buffer[in] & 0x80) != 0 || buffer[in + 1] != 0 ? '?' : buffer[in];
    data[out] = 0;
    return out;
}

} // extern "C"
