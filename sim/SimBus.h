#pragma once

#include "DeviceProfile.h"
#include "DfuTypes.h"
#include "Fault.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The simulated USB bus behind the libusb-1.0 API that this library exports.
// One process-wide instance; tests attach and detach simulated boot loaders,
// inject faults, look at their memory and read what crossed the bus.
//
// Thread: every member may be called from any thread at any time, also while
// another thread is inside a libusb call (an unplug wakes a control transfer
// that the device is holding off, which then fails with NO_DEVICE).
//
// Transcript, one line per event that reached the bus (format in README.md):
//   OPEN -> 0
//   CLAIM interface=0 -> 0
//   SET_ALT interface=0 alt=0 -> 0
//   GET_DESCRIPTOR type=3 index=4 wIndex=0x0409 len=255 -> 82
//   GETSTATUS wIndex=0 len=6 -> 6 [status=0 poll=100 state=2(dfuIDLE)]
//   DNLOAD wValue=0 wIndex=0 len=5 data=41 00 00 00 08 -> 5
//   GETSTATUS wIndex=0 len=6 -> 6 [status=0 poll=100 state=4(dfuDNBUSY)]
//   DNLOAD wValue=2 wIndex=0 len=2048 data=00 01 02 03 04 05 06 07 ..+2040 crc32=1a2b3c4d -> 2048
//   ABORT wIndex=0 -> LIBUSB_ERROR_PIPE
//   RELEASE interface=0 -> 0
//   CLOSE
//   UNPLUG
namespace dfusim
{

using DeviceId = int;

// A snapshot of one device's model, for assertions.
struct DeviceSnapshot
{
    bool attached = false;
    DfuState state = DfuState::dfuIDLE;
    DfuStatus status = DfuStatus::OK;
    uint32_t addressPointer = 0;
    int altSetting = 0;
    bool leftDfu = false;       // a DNLOAD of length 0 made it leave (it then unplugs)
    int requests = 0;           // control transfers that reached the device
    int commands = 0;           // DfuSe commands executed
    int blocks = 0;             // data blocks written
    int sectorErases = 0;       // page/sector erases executed (protected ones included)
    int massErases = 0;
    int openHandles = 0;
};

class SimBus
{
public:
    static constexpr DeviceId kBus = 0; // fault target for bus faults

    static SimBus& instance();

    // Detaches every device, clears faults, scheduled events, transcript and
    // the API call list, restores the time scale to 1.0 and forgets trace and
    // output settings. Device ids keep counting up, so an old id never names
    // a new device. Call it between tests. Handles and contexts that a test
    // left open stay valid libusb objects (their devices are gone).
    void reset();

    // ---- devices
    // Plugs in a device; `name` labels it in the trace and in memory dumps
    // ("dev<id>" when empty). Returns its id (>= 1).
    DeviceId attach (const DeviceProfile& profile = DeviceProfile::defaults(),
                     const std::string& name = {});
    // Unplugs it. False when it was not attached. Open handles stay valid
    // objects whose calls return LIBUSB_ERROR_NO_DEVICE.
    bool detach (DeviceId id);
    bool isAttached (DeviceId id) const;
    std::vector<DeviceId> attachedDevices() const;
    // The id of the device attached (or last attached) under `name`, 0 if none.
    DeviceId deviceNamed (const std::string& name) const;
    DeviceSnapshot snapshot (DeviceId id) const;

    // ---- time
    // Factor applied to every erase, program and manifest time (and to the
    // reported bwPollTimeout where the profile says so): 0.0 instant, 1.0 real.
    void setTimeScale (double scale);
    double timeScale() const;

    // ---- faults
    // Injects a fault into device `id`, or into the bus with kBus
    // (InitFails, DeviceListFails). False for an unknown device.
    bool inject (DeviceId id, const Fault& fault);
    void clearFaults();

    // One reply of a device to a control transfer, as a reply filter sees it.
    struct ControlReply
    {
        DeviceId device = 0;
        uint8_t bmRequestType = 0;
        uint8_t bRequest = 0;
        uint16_t wValue = 0;
        uint16_t wLength = 0;
        uint8_t* data = nullptr; // wLength bytes: the reply of an IN transfer
        int result = 0;          // bytes moved, or a negative libusb error
    };
    // Changes every reply that a device has made (after faults) before the
    // host and the transcript see it: the bytes, the count or the error. For
    // tests that feed the host replies no sane device sends; the device's own
    // state is not changed by it. Runs on the requesting thread with the
    // device's lock held: it must not call into the bus. Empty: none.
    using ReplyFilter = std::function<void (ControlReply&)>;
    void setReplyFilter (ReplyFilter filter);

    // ---- memory (raw access, bypassing protection and timing)
    // Bytes at [address, address + length) of any memory of the device;
    // empty when the range is not wholly inside one memory.
    std::vector<uint8_t> readMemory (DeviceId id, uint32_t address, size_t length) const;
    // Sets contents as they are (no flash rules): e.g. "old firmware".
    bool writeMemory (DeviceId id, uint32_t address, const std::vector<uint8_t>& bytes);
    bool fillMemory (DeviceId id, uint32_t address, size_t length, uint8_t value);
    // Marks the sector holding `address` write-protected (or not).
    bool setWriteProtected (DeviceId id, uint32_t address, bool isProtected = true);
    // Writes every memory of the device into `directory` as
    // "<name>-<ADDRESS>.bin" (8 upper-case hex digits), one file per contiguous
    // memory segment. False when the device is unknown or a file cannot be written.
    bool dumpMemory (DeviceId id, const std::string& directory) const;

    // ---- a flash that outlives the process
    // Keeps the device's flash (the first contiguous memory of its first
    // alternate setting) in the file at `path`, as a real instrument keeps it
    // across a power cycle: when the file exists, the flash is loaded from it
    // now (over any contents set before); from then on the whole flash is
    // written back there whenever the device leaves the bus (an unplug, a
    // fault, leaving DFU, reset()) and at every libusb_exit while it is
    // attached. The file holds the flash's raw bytes from its first address,
    // exactly as many as it has. False, with the reason in `error`, for an
    // unknown device or a file that cannot be read or has another size; the
    // device and the file are then left as they were.
    bool keepFlash (DeviceId id, const std::string& path, std::string& error);

    // ---- what crossed the bus
    std::vector<std::string> transcript() const;            // all devices, in order
    std::vector<std::string> transcript (DeviceId id) const; // one device
    void clearTranscript();
    // Every exported libusb function called, by name, in order ("libusb_init", ...).
    std::vector<std::string> apiCalls() const;
    size_t apiCallCount (const std::string& function) const;
    void clearApiCalls();

    // ---- scenario support (used by the drop-in and by Scenario)
    // Appends every transcript line, prefixed with the device's name and a
    // space, to this file as it happens ("" stops it).
    void setTraceFile (const std::string& path);
    // Dumps every device's memory here at libusb_exit and when it leaves DFU
    // ("" stops it).
    void setOutputDirectory (const std::string& directory);
    // When on, the first libusb_init reads DFUSIM_SCENARIO, DFUSIM_TRACE and
    // DFUSIM_OUT and sets the bus up from them (with no DFUSIM_SCENARIO: one
    // device of the default profile). The drop-in library turns it on; the
    // in-process library leaves it off unless a test build asks for it.
    void useEnvironmentAtFirstInit (bool enabled);

    // Runs `action` once, `at` after the first libusb_init (or at once when
    // that moment has passed), on whichever thread next enters the bus.
    void scheduleAt (std::chrono::milliseconds at, std::function<void (SimBus&)> action);
    // Runs `action` once, just before the Nth control transfer on the bus
    // (counted over all devices from the first libusb_init, 1-based) is
    // delivered; so an unplug scheduled for request N makes request N fail.
    void scheduleAtRequest (int request, std::function<void (SimBus&)> action);
    // Runs `action` once, on whichever thread next enters the bus after a
    // file of that name has come to exist (held-off transfers look every
    // 20 ms): a test fires the event by making the file, when it is ready.
    void scheduleWhenFileExists (const std::string& path, std::function<void (SimBus&)> action);

    struct Impl;
    Impl& impl() const { return *impl_; } // for the libusb entry points

    SimBus (const SimBus&) = delete;
    SimBus& operator= (const SimBus&) = delete;

private:
    SimBus();
    ~SimBus();
    std::unique_ptr<Impl> impl_;
};

} // namespace dfusim
