#pragma once

#include "BootLoaderModel.h"
#include "Descriptors.h"
#include "DeviceProfile.h"
#include "Fault.h"
#include "SimBus.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// One simulated boot loader plugged into the bus: the model, its descriptors,
// its injected faults, the handles' claims, and what the libusb entry points
// do to it. It writes the transcript lines of everything that reaches it.
// Thread: every member may be called from any thread; one mutex serialises
// the model, and a transfer that the device holds off waits on a condition
// variable without holding it, so unplug() can wake it at any time.
namespace dfusim
{

class SimDevice
{
public:
    SimDevice (SimBus::Impl& bus, DeviceId id, const std::string& name, const DeviceProfile& profile,
               uint8_t busAddress, uint8_t port);

    DeviceId id() const { return deviceId; }
    const std::string& name() const { return deviceName; }
    const Descriptors& descriptors() const { return descriptorSet; }
    uint8_t address() const { return busAddress; }
    uint8_t port() const { return portNumber; }

    bool isAttached() const { return attached.load(); }
    // Drops the device off the bus; waiting transfers fail with NO_DEVICE.
    void unplug (const char* line = "UNPLUG");
    // Leaves the bus if it left DFU by now (manifestation done).
    void advance();

    void addFault (const Fault& fault);
    void clearFaults();

    // The libusb entry points' work; `handle` tells the handles apart.
    int open();
    void close (const void* handle);
    int claim (const void* handle, int interface);
    int release (const void* handle, int interface);
    int setAlt (const void* handle, int interface, int alt);
    int reset();
    // A control transfer: bytes moved or a libusb error. timeoutMs 0: no limit.
    int control (const SetupPacket& setup, uint8_t* data, unsigned int timeoutMs);

    DeviceSnapshot snapshot();
    std::vector<uint8_t> readMemory (uint32_t address, size_t length);
    bool writeMemory (uint32_t address, const uint8_t* data, size_t length);
    bool setProtected (uint32_t address, bool isProtected);
    bool dumpMemory (const std::string& directory);

    // Loads the flash from `path` when the file exists and writes it back
    // there whenever this device leaves the bus; see SimBus::keepFlash.
    bool keepFlash (const std::string& path, std::string& error);
    // Writes the flash back now, if it is kept in a file (at libusb_exit).
    void saveFlash();

private:
    struct ActiveFault
    {
        Fault fault;
        int seen = 0;
    };

    // Counts one trigger for every fault of `kind` that `matches`; true when one fires.
    template <typename Matches>
    const Fault* trigger (FaultKind kind, Matches matches);
    void record (const std::string& line);
    bool dumpLocked (const std::string& directory);
    void leaveIfDone (std::unique_lock<std::mutex>& lock);
    // Drops the device off the bus (once) with `line` in the transcript.
    void dropOff (const char* line);
    void saveFlashLocked();

    SimBus::Impl& bus;
    const DeviceId deviceId;
    const std::string deviceName;
    const DeviceProfile profile;
    const Descriptors descriptorSet;
    const uint8_t busAddress, portNumber;

    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> attached { true };
    BootLoaderModel model;
    std::vector<ActiveFault> faults;
    std::map<int, const void*> claims; // interface -> handle
    int openHandles = 0;
    int requests = 0;
    std::string flashFile; // where the flash outlives the process; empty: it does not
};

} // namespace dfusim
