#pragma once

#include "BootLoaderModel.h"
#include "Fault.h"
#include "SimBus.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The bus's inner state: the devices, the scheduled events, bus faults, the
// transcript and the API call list. Internal to the simulator.
// Thread: any. Locks, never nested the wrong way round: a device's mutex may
// be held while one of this object's mutexes is taken, never the reverse, so
// nothing here calls into a device while holding `mutex`.
namespace dfusim
{

class SimDevice;

struct SimBus::Impl
{
    explicit Impl (SimBus& owner) : bus (owner) {}

    // ---- called by the libusb entry points
    void apiCall (const char* function);
    // Runs due timed events and lets devices that left DFU drop off.
    void pump();
    // Counts a control transfer on the bus and runs the events due before it.
    void beforeRequest();
    // libusb_init's bus work: environment, the clock, InitFails. 0 or an error.
    int onInit();
    // The DeviceListFails fault: true (with the error) when it fires.
    bool deviceListFails (int& error);
    // At libusb_exit: writes back the flash of every attached device that
    // keeps it in a file, and dumps every device's memory when an output
    // folder is set.
    void onExit();
    std::vector<std::shared_ptr<SimDevice>> attachedDevices();
    // The earliest pending timed event (max() when none); while an event
    // waits for a file, a look at it kWatchInterval from now.
    Clock::time_point nextEventTime();
    static constexpr std::chrono::milliseconds kWatchInterval { 20 };

    // ---- called by devices
    void record (DeviceId id, const std::string& name, const std::string& line);
    double timeScale() const { return scale.load(); }
    std::string outputDirectory();

    // ---- state
    struct Event
    {
        bool byRequest = false;
        std::chrono::milliseconds at { 0 };
        std::string file; // not empty: runs once this file exists
        int request = 0;
        std::function<void (SimBus&)> action;
    };
    struct ActiveFault
    {
        Fault fault;
        int seen = 0;
    };

    SimBus& bus;
    std::mutex mutex;
    std::map<DeviceId, std::shared_ptr<SimDevice>> devices; // every device since the last reset
    DeviceId nextId = 1;
    int nextAddress = 1;
    std::atomic<double> scale { 1.0 };
    std::vector<ActiveFault> busFaults;
    std::vector<Event> events;
    int requestCount = 0;
    bool clockStarted = false;
    Clock::time_point clockStart {};
    bool useEnvironment = false;
    bool environmentDone = false;

    std::mutex transcriptMutex;
    std::vector<std::pair<DeviceId, std::string>> lines;
    std::ofstream trace;

    std::mutex callMutex;
    std::vector<std::string> calls;

    std::mutex outputMutex;
    std::string outputDir;

    std::mutex filterMutex;
    SimBus::ReplyFilter replyFilter;
    // Applies the reply filter, if any.
    void filterReply (SimBus::ControlReply& reply);
};

// Counts one trigger of `fault`; true when this trigger fires it.
bool countTrigger (const Fault& fault, int& seen);

} // namespace dfusim
