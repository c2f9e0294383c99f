// The libusb-1.0 API over the simulated bus. Each function keeps libusb's
// documented semantics: one libusb_device per attached device and context
// for as long as it stays attached, reference counts, handles that outlive
// an unplug and then fail with LIBUSB_ERROR_NO_DEVICE, libusb_exit freeing
// whatever the context still owns. Thread: any; each context has a mutex
// for its device and handle lists.

#include "ConfigParser.h"
#include "SimBus.h"
#include "SimBusImpl.h"
#include "SimDevice.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#if defined(__GNUC__) && ! defined(_WIN32)
// Keeps the API symbols visible to programs that link to this library even when it is built with
// hidden visibility as the default.
#define DFUSIM_EXPORT __attribute__ ((visibility ("default")))
#else
#define DFUSIM_EXPORT
#endif

using dfusim::SimBus;
using dfusim::SimDevice;

// Owns the device and handle objects made for it. `attached` is the view of the bus at the last
// syncDevices, while `devices` also keeps unplugged devices that somebody still references.
// `mutex` guards the three containers and the reference counts of the devices in them; the log
// fields are atomic and are read without it.
struct libusb_context
{
    std::mutex mutex;
    std::map<dfusim::DeviceId, libusb_device*> attached; // one reference each
    std::set<libusb_device*> devices;                    // every live device object
    std::set<libusb_device_handle*> handles;
    // libusb's log: the context's level (LIBUSB_DEBUG, else none, until set)
    // and its own callback.
    std::atomic<int> logLevel { LIBUSB_LOG_LEVEL_NONE };
    std::atomic<libusb_log_cb> logHandler { nullptr };
};

// One program-visible device of one context. Two contexts have separate objects that share the
// same SimDevice, and the shared_ptr keeps that model usable after an unplug. `references` counts
// the `attached` entry, list entries, open handles and the program's own refs.
struct libusb_device
{
    libusb_context* context = nullptr;
    std::shared_ptr<SimDevice> sim;
    int references = 0;
};

// Holds one reference on its device, given back by libusb_close. Its address also identifies the
// opener in the claim, release, setAlt and close calls to the SimDevice.
struct libusb_device_handle
{
    libusb_device* device = nullptr;
};

namespace
{
SimBus::Impl& bus()
{
    return SimBus::instance().impl();
}

// Guards the two variables below: the context shared by callers that pass null, and how many
// libusb_init calls it still has to outlive.
std::mutex defaultMutex;
libusb_context* defaultContext = nullptr;
int defaultUsers = 0;

// Turns a null context into the shared default one; the result is null when no default context
// exists, so callers test it. The lock covers only the read of the pointer, so a caller has to
// keep its libusb_init in force while it uses the result.
libusb_context* resolve (libusb_context* context)
{
    if (context != nullptr)
        return context;
    std::lock_guard<std::mutex> lock (defaultMutex);
    return defaultContext;
}

// libusb's log as libusb 1.0.26 writes it: a line goes out when the context's
// level takes it, to the global callback when one is set, else to standard
// error, and to the context's own callback as well.
std::atomic<libusb_log_cb> globalLogHandler { nullptr };

// Text that is not a number counts as 0 and larger values are capped: "abc" gives 0, "7" gives 4.
int levelFromEnvironment()
{
    const char* level = std::getenv ("LIBUSB_DEBUG");
    return level == nullptr ? LIBUSB_LOG_LEVEL_NONE : std::clamp (std::atoi (level), 0, 4);
}

// Callbacks run on the calling thread, so call this without context->mutex held: a callback that
// enters the API again could otherwise wait for a lock its own thread holds. The global callback
// gets a null context, the context's own callback gets the context.
void logError (libusb_context* context, const char* function, const std::string& text)
{
    context = resolve (context);
    if (context == nullptr || context->logLevel.load() < LIBUSB_LOG_LEVEL_ERROR)
        return;
    const std::string line = std::string ("libusb: error [") + function + "] " + text + "\n";
    if (const libusb_log_cb global = globalLogHandler.load())
        global (nullptr, LIBUSB_LOG_LEVEL_ERROR, line.c_str());
    else
        std::fputs (line.c_str(), stderr);
    if (const libusb_log_cb own = context->logHandler.load())
        own (context, LIBUSB_LOG_LEVEL_ERROR, line.c_str());
}

void setLogLevel (libusb_context* context, int level)
{
    // LIBUSB_DEBUG, when set, overrides what the program asks for.
    context = resolve (context);
    if (context != nullptr && std::getenv ("LIBUSB_DEBUG") == nullptr)
        context->logLevel.store (std::clamp (level, 0, 4));
}

// Caller holds context->mutex.
void unrefLocked (libusb_device* device)
{
    if (--device->references > 0)
        return;
    // The `attached` map holds a reference of its own, so with balanced calls a device gets here
    // only after syncDevices has dropped it. The set entry goes first, or destroyContext would
    // delete the object a second time.
    device->context->devices.erase (device);
    delete device;
}

// Frees the context with the handles and devices left in it, whatever their reference counts.
// Pointers the program still has to them are dead afterwards.
void destroyContext (libusb_context* context)
{
    {
        // The lock sits in an inner scope because the mutex is a member of the context and has to
        // be released before the context is deleted.
        std::lock_guard<std::mutex> lock (context->mutex);
        // Whatever the program did not give back goes with the context.
        for (libusb_device_handle* handle : context->handles)
        {
            // Handles go before devices, since closing one reaches the SimDevice through its
            // libusb_device.
            handle->device->sim->close (handle);
            delete handle;
        }
        for (libusb_device* device : context->devices)
            delete device;
    }
    delete context;
}

// Brings `attached` in line with the bus; the caller holds context->mutex. Devices that left lose
// the map's reference and new ones get an object. A device whose id is still present keeps its
// object, so the program sees the same pointer in successive lists.
void syncDevices (libusb_context* context, const std::vector<std::shared_ptr<SimDevice>>& present)
{
    for (auto it = context->attached.begin(); it != context->attached.end();)
    {
        const bool stillThere = std::any_of (present.begin(), present.end(),
                                             [&] (const auto& sim) { return sim->id() == it->first; });
        if (stillThere)
        {
            ++it;
            continue;
        }
        // Taken out before the erase, which invalidates the entry; the object survives the unref
        // if a handle or a list still refers to it.
        libusb_device* gone = it->second;
        it = context->attached.erase (it);
        unrefLocked (gone);
    }
    for (const auto& sim : present)
    {
        if (context->attached.count (sim->id()) != 0)
            continue;
        auto* device = new libusb_device;
        device->context = context;
        device->sim = sim;
        // This first reference belongs to the `attached` entry, not to a caller.
        device->references = 1;
        context->devices.insert (device);
        context->attached[sim->id()] = device;
    }
}

// Shared by the public control transfer and the string reader, so that the latter does not
// announce extra API calls to the bus. Null data is accepted when wLength is 0, as for a
// DFU_DNLOAD without data. The result of the SimDevice is passed on unchanged: a negative libusb
// code on failure.
int controlTransfer (libusb_device_handle* handle, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                     uint16_t wIndex, unsigned char* data, uint16_t wLength, unsigned int timeout)
{
    if (handle == nullptr || (wLength > 0 && data == nullptr))
        return LIBUSB_ERROR_INVALID_PARAM;
    dfusim::SetupPacket setup;
    setup.bmRequestType = bmRequestType;
    setup.bRequest = bRequest;
    setup.wValue = wValue;
    setup.wIndex = wIndex;
    setup.wLength = wLength;
    return handle->device->sim->control (setup, data, timeout);
}

// Returns string literals, so the caller may keep the pointer and must not free it. Serves both
// libusb_error_name and libusb_strerror.
const char* errorName (int code)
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
        default: return "**UNKNOWN**";
    }
}
} // namespace

extern "C" {

DFUSIM_EXPORT int LIBUSB_CALL libusb_init (libusb_context** context)
{
    bus().apiCall ("libusb_init");
    const int result = bus().onInit();
    // An injected failure returns before anything is created or counted, so it needs no matching
    // libusb_exit.
    if (result < 0)
        return result;
    if (context != nullptr)
    {
        *context = new libusb_context;
        (*context)->logLevel.store (levelFromEnvironment());
        return 0;
    }
    std::lock_guard<std::mutex> lock (defaultMutex);
    // Only the first null-context call creates the default context; later ones just raise the
    // count. After two such calls, the first libusb_exit(NULL) takes it from 2 to 1 and the second
    // destroys the context.
    if (defaultUsers++ == 0)
    {
        defaultContext = new libusb_context;
        defaultContext->logLevel.store (levelFromEnvironment());
    }
    return 0;
}

DFUSIM_EXPORT void LIBUSB_CALL libusb_exit (libusb_context* context)
{
    bus().apiCall ("libusb_exit");
    bus().onExit();
    if (context != nullptr)
    {
        destroyContext (context);
        return;
    }
    libusb_context* toDestroy = nullptr;
    {
        std::lock_guard<std::mutex> lock (defaultMutex);
        // The zero test makes a surplus libusb_exit(NULL) do nothing instead of taking the count
        // below zero.
        if (defaultUsers == 0 || --defaultUsers > 0)
            return;
        // The pointer is cleared under the lock, so later calls with a null context resolve to
        // none while the old one is taken apart after the lock is released.
        toDestroy = defaultContext;
        defaultContext = nullptr;
    }
    destroyContext (toDestroy);
}

// An out-of-range level is clamped here, whereas libusb_set_option rejects it.
DFUSIM_EXPORT void LIBUSB_CALL libusb_set_debug (libusb_context* context, int level)
{
    bus().apiCall ("libusb_set_debug");
    setLogLevel (context, level);
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_set_option (libusb_context* context, enum libusb_option option, ...)
{
    bus().apiCall ("libusb_set_option");
    va_list args;
    va_start (args, option);
    // Read only for the option known to carry an int, because va_arg on an argument that was not
    // passed is undefined.
    const int level = option == LIBUSB_OPTION_LOG_LEVEL ? va_arg (args, int) : 0;
    va_end (args);
    switch (option)
    {
        case LIBUSB_OPTION_LOG_LEVEL:
            if (level < LIBUSB_LOG_LEVEL_NONE || level > LIBUSB_LOG_LEVEL_DEBUG)
                return LIBUSB_ERROR_INVALID_PARAM;
            setLogLevel (context, level);
            return LIBUSB_SUCCESS;
        // Accepted without effect, so that a program which sets them carries on.
        case LIBUSB_OPTION_USE_USBDK:
        case LIBUSB_OPTION_NO_DEVICE_DISCOVERY: return LIBUSB_SUCCESS;
        default: return LIBUSB_ERROR_INVALID_PARAM;
    }
}

DFUSIM_EXPORT void LIBUSB_CALL libusb_set_log_cb (libusb_context* context, libusb_log_cb callback, int mode)
{
    bus().apiCall ("libusb_set_log_cb");
    // `mode` is a bit mask, and one call may set both callbacks. A null global callback sends the
    // lines back to standard error; a null context callback just ends that extra copy.
    if ((mode & LIBUSB_LOG_CB_GLOBAL) != 0)
        globalLogHandler.store (callback);
    if ((mode & LIBUSB_LOG_CB_CONTEXT) != 0)
        if (libusb_context* own = resolve (context))
            own->logHandler.store (callback);
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_setlocale (const char*)
{
    bus().apiCall ("libusb_setlocale");
    return LIBUSB_SUCCESS;
}

DFUSIM_EXPORT const struct libusb_version* LIBUSB_CALL libusb_get_version (void)
{
    bus().apiCall ("libusb_get_version");
    // Static, so the returned pointer stays valid after the call.
    static const libusb_version version { 1, 0, 26, 0, "", "simulated bus" };
    return &version;
}

DFUSIM_EXPORT const char* LIBUSB_CALL libusb_error_name (int code)
{
    bus().apiCall ("libusb_error_name");
    return errorName (code);
}

DFUSIM_EXPORT const char* LIBUSB_CALL libusb_strerror (int code)
{
    bus().apiCall ("libusb_strerror");
    return errorName (code);
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_has_capability (uint32_t capability)
{
    bus().apiCall ("libusb_has_capability");
    // Hotplug is thus reported as absent, and a program that asks has to poll the device list to
    // notice changes.
    return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0;
}

DFUSIM_EXPORT ssize_t LIBUSB_CALL libusb_get_device_list (libusb_context* context, libusb_device*** list)
{
    bus().apiCall ("libusb_get_device_list");
    bus().pump();
    context = resolve (context);
    int error = 0;
    if (context == nullptr || list == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Asked only once the arguments are valid, so a rejected call does not reach the bus's fault
    // check.
    if (bus().deviceListFails (error))
        return error;
    // A snapshot of shared_ptrs: a device unplugged from here on still appears in this list, and
    // later calls on it report the loss.
    const auto present = bus().attachedDevices();
    std::lock_guard<std::mutex> lock (context->mutex);
    syncDevices (context, present);
    // One more slot than devices, for the null that libusb_free_device_list stops at; the returned
    // count leaves it out.
    auto** out = new libusb_device*[context->attached.size() + 1];
    size_t n = 0;
    for (const auto& entry : context->attached)
    {
        // A reference for the list entry. A device just found has 1 from the map and now 2;
        // opening it makes 3, and freeing the list with unrefDevices set brings it back to 2.
        ++entry.second->references;
        out[n++] = entry.second;
    }
    out[n] = nullptr;
    *list = out;
    return static_cast<ssize_t> (n);
}

DFUSIM_EXPORT void LIBUSB_CALL libusb_free_device_list (libusb_device** list, int unrefDevices)
{
    bus().apiCall ("libusb_free_device_list");
    if (list == nullptr)
        return;
    // With 0 the entries' references pass to the caller, who then has to call libusb_unref_device
    // for each device.
    if (unrefDevices != 0)
    {
        for (libusb_device** it = list; *it != nullptr; ++it)
        {
            // Locked per entry because the list does not name its context; the context must still
            // exist, so lists are freed before libusb_exit.
            std::lock_guard<std::mutex> lock ((*it)->context->mutex);
            unrefLocked (*it);
        }
    }
    delete[] list;
}

DFUSIM_EXPORT libusb_device* LIBUSB_CALL libusb_ref_device (libusb_device* device)
{
    bus().apiCall ("libusb_ref_device");
    if (device != nullptr)
    {
        // The count is a plain int, so it changes only under the context's mutex.
        std::lock_guard<std::mutex> lock (device->context->mutex);
        ++device->references;
    }
    return device;
}

DFUSIM_EXPORT void LIBUSB_CALL libusb_unref_device (libusb_device* device)
{
    bus().apiCall ("libusb_unref_device");
    if (device == nullptr)
        return;
    std::lock_guard<std::mutex> lock (device->context->mutex);
    unrefLocked (device);
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_get_device_descriptor (libusb_device* device, struct libusb_device_descriptor* out)
{
    bus().apiCall ("libusb_get_device_descriptor");
    if (device == nullptr || out == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Cached at enumeration, so it reads also after an unplug, as with libusb.
    const auto& d = device->sim->descriptors().device();
    out->bLength = d[0];
    out->bDescriptorType = d[1];
    // USB descriptors are little-endian: the bytes 0x34, 0x12 give 0x1234. The shift binds tighter
    // than the OR.
    out->bcdUSB = static_cast<uint16_t> (d[2] | d[3] << 8);
    out->bDeviceClass = d[4];
    out->bDeviceSubClass = d[5];
    out->bDeviceProtocol = d[6];
    out->bMaxPacketSize0 = d[7];
    out->idVendor = static_cast<uint16_t> (d[8] | d[9] << 8);
    out->idProduct = static_cast<uint16_t> (d[10] | d[11] << 8);
    out->bcdDevice = static_cast<uint16_t> (d[12] | d[13] << 8);
    out->iManufacturer = d[14];
    out->iProduct = d[15];
    out->iSerialNumber = d[16];
    out->bNumConfigurations = d[17];
    return 0;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_get_config_descriptor (libusb_device* device, uint8_t index,
                                                            struct libusb_config_descriptor** config)
{
    bus().apiCall ("libusb_get_config_descriptor");
    if (device == nullptr || config == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The device has a single configuration, so index 0 is the only one.
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    *config = dfusim::ConfigParser::parse (device->sim->descriptors().configuration());
    // A null from the parser becomes an I/O error. On success the caller owns the tree and returns
    // it through libusb_free_config_descriptor.
    return *config != nullptr ? 0 : LIBUSB_ERROR_IO;
}

// Gives the same configuration as index 0 and, reading stored descriptors, does not check whether
// the device is still attached.
DFUSIM_EXPORT int LIBUSB_CALL libusb_get_active_config_descriptor (libusb_device* device,
                                                                   struct libusb_config_descriptor** config)
{
    bus().apiCall ("libusb_get_active_config_descriptor");
    if (device == nullptr || config == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    *config = dfusim::ConfigParser::parse (device->sim->descriptors().configuration());
    return *config != nullptr ? 0 : LIBUSB_ERROR_IO;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_get_config_descriptor_by_value (libusb_device* device, uint8_t value,
                                                                     struct libusb_config_descriptor** config)
{
    bus().apiCall ("libusb_get_config_descriptor_by_value");
    if (device == nullptr || config == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    const auto& bytes = device->sim->descriptors().configuration();
    // Byte 5 of a configuration descriptor is bConfigurationValue, the number a program selects a
    // configuration by, as opposed to its index.
    if (value != bytes[5])
        return LIBUSB_ERROR_NOT_FOUND;
    *config = dfusim::ConfigParser::parse (bytes);
    return *config != nullptr ? 0 : LIBUSB_ERROR_IO;
}

DFUSIM_EXPORT void LIBUSB_CALL libusb_free_config_descriptor (struct libusb_config_descriptor* config)
{
    bus().apiCall ("libusb_free_config_descriptor");
    dfusim::ConfigParser::release (config);
}

DFUSIM_EXPORT uint8_t LIBUSB_CALL libusb_get_bus_number (libusb_device*)
{
    bus().apiCall ("libusb_get_bus_number");
    // The same bus number as in the device path that libusb_open logs.
    return 1;
}

DFUSIM_EXPORT uint8_t LIBUSB_CALL libusb_get_port_number (libusb_device* device)
{
    bus().apiCall ("libusb_get_port_number");
    return device != nullptr ? device->sim->port() : 0;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_get_port_numbers (libusb_device* device, uint8_t* ports, int length)
{
    bus().apiCall ("libusb_get_port_numbers");
    if (device == nullptr || ports == nullptr || length <= 0)
        return LIBUSB_ERROR_OVERFLOW;
    // The path is a single port, which agrees with libusb_get_parent reporting no hub above the
    // device.
    ports[0] = device->sim->port();
    return 1;
}

DFUSIM_EXPORT uint8_t LIBUSB_CALL libusb_get_device_address (libusb_device* device)
{
    bus().apiCall ("libusb_get_device_address");
    return device != nullptr ? device->sim->address() : 0;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_get_device_speed (libusb_device*)
{
    bus().apiCall ("libusb_get_device_speed");
    return LIBUSB_SPEED_FULL;
}

DFUSIM_EXPORT libusb_device* LIBUSB_CALL libusb_get_parent (libusb_device*)
{
    bus().apiCall ("libusb_get_parent");
    return nullptr;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_get_max_packet_size (libusb_device*, unsigned char)
{
    bus().apiCall ("libusb_get_max_packet_size");
    return LIBUSB_ERROR_NOT_FOUND; // the boot loader has no endpoints besides EP0
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_open (libusb_device* device, libusb_device_handle** handle)
{
    bus().apiCall ("libusb_open");
    bus().pump();
    if (device == nullptr || handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Opened before a handle object exists, so a failure leaves neither a handle nor an extra
    // reference behind.
    const int result = device->sim->open();
    if (result == LIBUSB_ERROR_ACCESS)
    {
        // What libusb's Linux back end logs when the node is not the user's.
        char path[32];
        // Three digits as in the Linux device tree: address 5 gives /dev/bus/usb/001/005.
        std::snprintf (path, sizeof (path), "/dev/bus/usb/001/%03u", unsigned (device->sim->address()));
        logError (device->context, "get_usbfs_fd", std::string ("libusb couldn't open USB device ") + path + ", errno=13");
        logError (device->context, "get_usbfs_fd", "libusb requires write access to USB device nodes");
    }
    if (result < 0)
        return result;
    auto* opened = new libusb_device_handle;
    opened->device = device;
    std::lock_guard<std::mutex> lock (device->context->mutex);
    // The handle's own reference, which keeps the device object alive after the program frees its
    // list or the device is unplugged.
    ++device->references;
    device->context->handles.insert (opened);
    *handle = opened;
    return 0;
}

DFUSIM_EXPORT void LIBUSB_CALL libusb_close (libusb_device_handle* handle)
{
    bus().apiCall ("libusb_close");
    if (handle == nullptr)
        return;
    libusb_device* device = handle->device;
    // Closed on the SimDevice while the handle still exists, as the call identifies it by its
    // address.
    device->sim->close (handle);
    std::lock_guard<std::mutex> lock (device->context->mutex);
    // Leaving the entry in would make destroyContext close and delete the handle again.
    device->context->handles.erase (handle);
    delete handle;
    // Last, because it may delete the device. The lock stays valid, since its mutex belongs to the
    // context.
    unrefLocked (device);
}

DFUSIM_EXPORT libusb_device* LIBUSB_CALL libusb_get_device (libusb_device_handle* handle)
{
    bus().apiCall ("libusb_get_device");
    return handle != nullptr ? handle->device : nullptr;
}

// Opens the first match in DeviceId order, so of several devices with equal ids only that one can
// be reached this way. Null stands for no context, no match and a failed open alike; a program
// that needs the error code goes through the list and libusb_open.
DFUSIM_EXPORT libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid (libusb_context* context,
                                                                                 uint16_t vendorId, uint16_t productId)
{
    bus().apiCall ("libusb_open_device_with_vid_pid");
    bus().pump();
    context = resolve (context);
    if (context == nullptr)
        return nullptr;
    libusb_device* found = nullptr;
    {
        const auto present = bus().attachedDevices();
        std::lock_guard<std::mutex> lock (context->mutex);
        syncDevices (context, present);
        for (const auto& entry : context->attached)
        {
            const auto& d = entry.second->sim->descriptors().device();
            if (static_cast<uint16_t> (d[8] | d[9] << 8) == vendorId && static_cast<uint16_t> (d[10] | d[11] << 8) == productId)
            {
                found = entry.second;
                break;
            }
        }
        if (found == nullptr)
            return nullptr;
        // The mutex is released before the open, and a syncDevices on another thread could
        // otherwise drop the last reference in between.
        ++found->references; // held across the open below
    }
    libusb_device_handle* handle = nullptr;
    const int result = found->sim->open();
    std::lock_guard<std::mutex> lock (context->mutex);
    if (result == 0)
    {
        handle = new libusb_device_handle;
        handle->device = found;
        context->handles.insert (handle);
        return handle; // the reference taken above is now the handle's
    }
    // No handle took over the reference, so it is given back here.
    unrefLocked (found);
    return nullptr;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_claim_interface (libusb_device_handle* handle, int interface)
{
    bus().apiCall ("libusb_claim_interface");
    if (handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    return handle->device->sim->claim (handle, interface);
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_release_interface (libusb_device_handle* handle, int interface)
{
    bus().apiCall ("libusb_release_interface");
    if (handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    return handle->device->sim->release (handle, interface);
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_set_interface_alt_setting (libusb_device_handle* handle, int interface, int alt)
{
    bus().apiCall ("libusb_set_interface_alt_setting");
    if (handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    return handle->device->sim->setAlt (handle, interface, alt);
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_reset_device (libusb_device_handle* handle)
{
    bus().apiCall ("libusb_reset_device");
    if (handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    return handle->device->sim->reset();
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_clear_halt (libusb_device_handle* handle, unsigned char)
{
    bus().apiCall ("libusb_clear_halt");
    if (handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The SimDevice has only the control endpoint, so there is no halted endpoint to find; an
    // unplug is reported first.
    return handle->device->sim->isAttached() ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_NO_DEVICE;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_get_configuration (libusb_device_handle* handle, int* config)
{
    bus().apiCall ("libusb_get_configuration");
    if (handle == nullptr || config == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (! handle->device->sim->isAttached())
        return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return 0;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_set_configuration (libusb_device_handle* handle, int config)
{
    bus().apiCall ("libusb_set_configuration");
    if (handle == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (! handle->device->sim->isAttached())
        return LIBUSB_ERROR_NO_DEVICE;
    // 1 is the configuration already active; -1 and 0 ask for the unconfigured state and are
    // accepted without changing anything. A value of 2 gives NOT_FOUND.
    return config == 1 || config == -1 || config == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_kernel_driver_active (libusb_device_handle* handle, int)
{
    bus().apiCall ("libusb_kernel_driver_active");
    // The && binds before the ?:, so a null handle and an unplugged device both give NO_DEVICE; 0
    // means that no kernel driver holds the interface.
    return handle != nullptr && handle->device->sim->isAttached() ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_detach_kernel_driver (libusb_device_handle* handle, int)
{
    bus().apiCall ("libusb_detach_kernel_driver");
    // NOT_FOUND is libusb's answer when no driver was active, in keeping with
    // libusb_kernel_driver_active returning 0.
    return handle != nullptr && handle->device->sim->isAttached() ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_NO_DEVICE;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_attach_kernel_driver (libusb_device_handle* handle, int)
{
    bus().apiCall ("libusb_attach_kernel_driver");
    return handle != nullptr && handle->device->sim->isAttached() ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_NO_DEVICE;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_set_auto_detach_kernel_driver (libusb_device_handle*, int)
{
    bus().apiCall ("libusb_set_auto_detach_kernel_driver");
    // Succeeds without recording the setting, as there is no driver to detach on a claim.
    return 0;
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_control_transfer (libusb_device_handle* handle, uint8_t bmRequestType,
                                                       uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                                       unsigned char* data, uint16_t wLength, unsigned int timeout)
{
    bus().apiCall ("libusb_control_transfer");
    return controlTransfer (handle, bmRequestType, bRequest, wValue, wIndex, data, wLength, timeout);
}

DFUSIM_EXPORT int LIBUSB_CALL libusb_get_string_descriptor_ascii (libusb_device_handle* handle, uint8_t index,
                                                                  unsigned char* data, int length)
{
    bus().apiCall ("libusb_get_string_descriptor_ascii");
    // Index 0 is the language table, not a string. A null handle is caught by controlTransfer.
    if (index == 0 || data == nullptr || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // As libusb: the language table first, then the string in the first
    // language, UTF-16LE folded to ASCII with '?' for anything else.
    unsigned char buffer[255];
    int result = controlTransfer (handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                  LIBUSB_DT_STRING << 8, 0, buffer, sizeof (buffer), 1000);
    if (result < 0)
        return result;
    // Two header bytes and one 16-bit language id are the least that gives a language to ask for.
    if (result < 4)
        return LIBUSB_ERROR_IO;
    const auto language = static_cast<uint16_t> (buffer[2] | buffer[3] << 8);
    // The descriptor type goes in the high byte of wValue and the index in the low one: string 2
    // is 0x0302.
    result = controlTransfer (handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<uint16_t> (LIBUSB_DT_STRING << 8 | index), language, buffer, sizeof (buffer), 1000);
    if (result < 0)
        return result;
    // buffer[0] is the length the descriptor claims; if it exceeds what arrived, the tail would be
    // left over from the language table or unset.
    if (buffer[1] != LIBUSB_DT_STRING || buffer[0] > result)
        return LIBUSB_ERROR_IO;
    int out = 0;
    // Starts past the two header bytes and keeps one byte of `data` for the terminator. The
    // descriptor 06 03 41 00 42 00 gives "AB" and returns 2; with length 2 it gives "A" and
    // returns 1.
    for (int in = 2; in < buffer[0] && out < length - 1; in += 2)
        data[out++] = (buffer[in] & 0x80) != 0 || buffer[in + 1] != 0 ? '?' : buffer[in];
    data[out] = 0;
    return out;
}

} // extern "C"
