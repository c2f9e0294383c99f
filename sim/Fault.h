#pragma once

#include "DfuTypes.h"

#include <cstdint>
#include <string>

// A fault that a test or a scenario injects into the simulated bus. Each fault
// counts the occurrences of its own trigger from the moment it is injected and
// fires on the `occurrence`-th one (1 = the next), then on `repeat` - 1 more
// (repeat 0: on every one from then on). A plain value.
namespace dfusim
{

enum class FaultKind
{
    // ---- bus faults (inject with SimBus::kBus)
    InitFails,          // libusb_init returns `error` (the Nth call)
    DeviceListFails,    // libusb_get_device_list returns `error` (the Nth call)

    // ---- device faults, on libusb calls that do not reach the bus
    OpenFails,          // libusb_open returns `error` (NOT_SUPPORTED as with a wrong driver, ACCESS, NO_DEVICE)
    ClaimFails,         // libusb_claim_interface returns `error`
    SetAltFails,        // libusb_set_interface_alt_setting returns `error`

    // ---- device faults on control transfers (counted per `request` kind)
    StringFails,        // GET_DESCRIPTOR of string `stringIndex` stalls (0: the layout string of the DFU alt 0)
    RequestFails,       // the Nth request of kind `request` returns `error` without reaching the
                        // device model (its state does not change); TIMEOUT also waits the timeout
    ShortStatus,        // the Nth GETSTATUS is processed but only `length` bytes (0-5) come back
    ErrorStatus,        // the operation of the Nth `request` (Command, Block or Dnload) ends in
                        // dfuERROR with `status` (OK too) instead of succeeding; nothing is erased,
                        // written or set (the address pointer stays)
    StaysBusy,          // the operation of the Nth `request` (Command, Block or Dnload) never ends:
                        // every GETSTATUS answers dfuDNBUSY until a request other than
                        // GETSTATUS/GETSTATE stalls it into dfuERROR
    Unplug,             // the device is unplugged when the Nth request of kind `request` arrives;
                        // that request and every later one get LIBUSB_ERROR_NO_DEVICE
    Wedge               // the Nth request of kind `request` is stalled and the device enters
                        // dfuERROR with `status` for good: CLRSTATUS is accepted but changes nothing
};

// Which requests a fault counts.
enum class RequestKind
{
    Any,            // every control transfer to the device
    Detach,
    Dnload,         // any DFU_DNLOAD
    Command,        // DFU_DNLOAD, wValue 0, length > 0: a DfuSe command
    Block,          // DFU_DNLOAD, wValue >= 2: a data block
    Leave,          // DFU_DNLOAD of length 0
    Upload,
    GetStatus,
    ClrStatus,
    GetState,
    Abort,
    GetDescriptor,  // standard GET_DESCRIPTOR (device, configuration, string)
    Standard        // any standard (non-class) request
};

struct Fault
{
    FaultKind kind = FaultKind::RequestFails;
    RequestKind request = RequestKind::Any;
    int occurrence = 1;      // fire on the Nth trigger (1-based)
    int repeat = 1;          // number of triggers that fire from there; 0 = all
    int error = -9;          // libusb error code (LIBUSB_ERROR_PIPE by default)
    DfuStatus status = DfuStatus::errWRITE; // for ErrorStatus
    int length = 4;          // for ShortStatus
    uint8_t stringIndex = 0; // for StringFails

    // Readable form, e.g. "RequestFails request=GetStatus n=3 error=LIBUSB_ERROR_PIPE".
    std::string describe() const;
};

// Names for scenario files and messages ("RequestFails", "GetStatus", ...);
// parsing is case-insensitive. False for an unknown name.
std::string faultKindName (FaultKind kind);
std::string requestKindName (RequestKind kind);
bool parseFaultKind (const std::string& text, FaultKind& out);
bool parseRequestKind (const std::string& text, RequestKind& out);
// "PIPE", "LIBUSB_ERROR_PIPE" or a negative number. False for anything else.
bool parseLibusbError (const std::string& text, int& out);
// "LIBUSB_ERROR_PIPE", ... (the libusb constant's name) without calling into the bus.
std::string libusbErrorName (int code);

} // namespace dfusim
