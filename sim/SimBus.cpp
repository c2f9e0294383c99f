#include "SimBus.h"

#include "Scenario.h"
#include "SimBusImpl.h"
#include "SimDevice.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace dfusim
{

bool countTrigger (const Fault& fault, int& seen)
{
    ++seen;
    return seen >= fault.occurrence && (fault.repeat <= 0 || seen < fault.occurrence + fault.repeat);
}

namespace
{
bool fileExists (const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists (path, error);
}
} // namespace

// ------------------------------------------------------------------ Impl

void SimBus::Impl::apiCall (const char* function)
{
    std::lock_guard<std::mutex> lock (callMutex);
    calls.emplace_back (function);
}

void SimBus::Impl::record (DeviceId id, const std::string& name, const std::string& line)
{
    std::lock_guard<std::mutex> lock (transcriptMutex);
    lines.emplace_back (id, line);
    if (trace.is_open())
    {
        trace << name << ' ' << line << '\n';
        trace.flush();
    }
}

std::string SimBus::Impl::outputDirectory()
{
    std::lock_guard<std::mutex> lock (outputMutex);
    return outputDir;
}

Clock::time_point SimBus::Impl::nextEventTime()
{
    std::lock_guard<std::mutex> lock (mutex);
    auto next = Clock::time_point::max();
    if (! clockStarted)
        return next;
    for (const Event& event : events)
        if (! event.file.empty())
            next = std::min (next, Clock::now() + kWatchInterval);
        else if (! event.byRequest)
            next = std::min (next, clockStart + event.at);
    return next;
}

void SimBus::Impl::pump()
{
    std::vector<Event> due;
    std::vector<std::shared_ptr<SimDevice>> all;
    {
        std::lock_guard<std::mutex> lock (mutex);
        const auto now = Clock::now();
        if (clockStarted)
        {
            for (auto it = events.begin(); it != events.end();)
            {
                if (it->file.empty() ? ! it->byRequest && now >= clockStart + it->at : fileExists (it->file))
                {
                    due.push_back (std::move (*it));
                    it = events.erase (it);
                }
                else
                    ++it;
            }
        }
        for (const auto& entry : devices)
            all.push_back (entry.second);
    }
    for (const auto& device : all)
        device->advance();
    std::stable_sort (due.begin(), due.end(), [] (const Event& a, const Event& b) { return a.at < b.at; });
    for (Event& event : due)
        event.action (bus);
}

void SimBus::Impl::beforeRequest()
{
    pump();
    std::vector<Event> due;
    {
        std::lock_guard<std::mutex> lock (mutex);
        ++requestCount;
        for (auto it = events.begin(); it != events.end();)
        {
            if (it->byRequest && it->request <= requestCount)
            {
                due.push_back (std::move (*it));
                it = events.erase (it);
            }
            else
                ++it;
        }
    }
    for (Event& event : due)
        event.action (bus);
}

int SimBus::Impl::onInit()
{
    bool loadEnvironment = false;
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (! clockStarted)
        {
            clockStarted = true;
            clockStart = Clock::now();
        }
        loadEnvironment = useEnvironment && ! environmentDone;
        environmentDone = environmentDone || useEnvironment;
    }
    if (loadEnvironment)
    {
        if (const char* tracePath = std::getenv ("DFUSIM_TRACE"))
            bus.setTraceFile (tracePath);
        if (const char* out = std::getenv ("DFUSIM_OUT"))
            bus.setOutputDirectory (out);
        const char* scenarioPath = std::getenv ("DFUSIM_SCENARIO");
        if (scenarioPath != nullptr && *scenarioPath != '\0')
        {
            Scenario scenario;
            std::string error;
            if (! Scenario::load (scenarioPath, scenario, error))
            {
                std::fprintf (stderr, "dfusim: %s: %s\n", scenarioPath, error.c_str());
                return LIBUSB_ERROR_OTHER;
            }
            scenario.applyTo (bus);
        }
        else
        {
            bus.attach (DeviceProfile::defaults(), "veltaro");
        }
    }
    std::lock_guard<std::mutex> lock (mutex);
    for (ActiveFault& active : busFaults)
        if (active.fault.kind == FaultKind::InitFails && countTrigger (active.fault, active.seen))
            return active.fault.error;
    return 0;
}

bool SimBus::Impl::deviceListFails (int& error)
{
    std::lock_guard<std::mutex> lock (mutex);
    bool fired = false;
    for (ActiveFault& active : busFaults)
    {
        if (active.fault.kind == FaultKind::DeviceListFails && countTrigger (active.fault, active.seen) && ! fired)
        {
            fired = true;
            error = active.fault.error;
        }
    }
    return fired;
}

void SimBus::Impl::onExit()
{
    std::vector<std::shared_ptr<SimDevice>> all;
    {
        std::lock_guard<std::mutex> lock (mutex);
        for (const auto& entry : devices)
            all.push_back (entry.second);
    }
    // Only attached devices write their flash back: one that left the bus
    // wrote it then, and a device plugged in since may keep the same file.
    for (const auto& device : all)
        device->saveFlash();
    const std::string directory = outputDirectory();
    if (directory.empty())
        return;
    for (const auto& device : all)
        device->dumpMemory (directory);
}

std::vector<std::shared_ptr<SimDevice>> SimBus::Impl::attachedDevices()
{
    std::lock_guard<std::mutex> lock (mutex);
    std::vector<std::shared_ptr<SimDevice>> out;
    for (const auto& entry : devices)
        if (entry.second->isAttached())
            out.push_back (entry.second);
    return out;
}

// ------------------------------------------------------------------ SimBus

SimBus::SimBus() : impl_ (std::make_unique<Impl> (*this)) {}
SimBus::~SimBus() = default;

SimBus& SimBus::instance()
{
    // Never destroyed: a program may still call libusb from its own static
    // destructors.
    static SimBus* bus = new SimBus();
    return *bus;
}

void SimBus::reset()
{
    std::vector<std::shared_ptr<SimDevice>> all;
    {
        std::lock_guard<std::mutex> lock (impl_->mutex);
        for (const auto& entry : impl_->devices)
            all.push_back (entry.second);
        impl_->devices.clear();
        impl_->busFaults.clear();
        impl_->events.clear();
        impl_->requestCount = 0;
        impl_->clockStarted = false;
        impl_->useEnvironment = false;
        impl_->environmentDone = false;
        impl_->scale = 1.0;
    }
    for (const auto& device : all)
        device->unplug();
    setTraceFile ({});
    setOutputDirectory ({});
    setReplyFilter ({});
    clearTranscript();
    clearApiCalls();
}

void SimBus::setReplyFilter (ReplyFilter filter)
{
    std::lock_guard<std::mutex> lock (impl_->filterMutex);
    impl_->replyFilter = std::move (filter);
}

void SimBus::Impl::filterReply (SimBus::ControlReply& reply)
{
    std::lock_guard<std::mutex> lock (filterMutex);
    if (replyFilter)
        replyFilter (reply);
}

DeviceId SimBus::attach (const DeviceProfile& profile, const std::string& name)
{
    std::lock_guard<std::mutex> lock (impl_->mutex);
    const DeviceId id = impl_->nextId++;
    const auto address = static_cast<uint8_t> (impl_->nextAddress);
    impl_->nextAddress = impl_->nextAddress % 127 + 1;
    const std::string label = name.empty() ? "dev" + std::to_string (id) : name;
    impl_->devices[id] = std::make_shared<SimDevice> (*impl_, id, label, profile, address,
                                                      static_cast<uint8_t> ((id - 1) % 15 + 1));
    return id;
}

namespace
{
std::shared_ptr<SimDevice> find (SimBus::Impl& impl, DeviceId id)
{
    std::lock_guard<std::mutex> lock (impl.mutex);
    auto it = impl.devices.find (id);
    return it == impl.devices.end() ? nullptr : it->second;
}
} // namespace

bool SimBus::detach (DeviceId id)
{
    auto device = find (*impl_, id);
    if (device == nullptr || ! device->isAttached())
        return false;
    device->unplug();
    return true;
}

bool SimBus::isAttached (DeviceId id) const
{
    auto device = find (*impl_, id);
    return device != nullptr && device->isAttached();
}

std::vector<DeviceId> SimBus::attachedDevices() const
{
    std::vector<DeviceId> out;
    for (const auto& device : impl_->attachedDevices())
        out.push_back (device->id());
    return out;
}

DeviceId SimBus::deviceNamed (const std::string& name) const
{
    std::lock_guard<std::mutex> lock (impl_->mutex);
    DeviceId attached = 0, any = 0;
    for (const auto& entry : impl_->devices)
    {
        if (entry.second->name() != name)
            continue;
        any = entry.first;
        if (entry.second->isAttached())
            attached = entry.first;
    }
    return attached != 0 ? attached : any;
}

DeviceSnapshot SimBus::snapshot (DeviceId id) const
{
    auto device = find (*impl_, id);
    return device == nullptr ? DeviceSnapshot {} : device->snapshot();
}

void SimBus::setTimeScale (double scale)
{
    impl_->scale = std::max (0.0, scale);
}

double SimBus::timeScale() const
{
    return impl_->scale.load();
}

bool SimBus::inject (DeviceId id, const Fault& fault)
{
    if (id == kBus)
    {
        std::lock_guard<std::mutex> lock (impl_->mutex);
        impl_->busFaults.push_back (Impl::ActiveFault { fault, 0 });
        return true;
    }
    auto device = find (*impl_, id);
    if (device == nullptr)
        return false;
    device->addFault (fault);
    return true;
}

void SimBus::clearFaults()
{
    std::vector<std::shared_ptr<SimDevice>> all;
    {
        std::lock_guard<std::mutex> lock (impl_->mutex);
        impl_->busFaults.clear();
        for (const auto& entry : impl_->devices)
            all.push_back (entry.second);
    }
    for (const auto& device : all)
        device->clearFaults();
}

std::vector<uint8_t> SimBus::readMemory (DeviceId id, uint32_t address, size_t length) const
{
    auto device = find (*impl_, id);
    return device == nullptr ? std::vector<uint8_t> {} : device->readMemory (address, length);
}

bool SimBus::writeMemory (DeviceId id, uint32_t address, const std::vector<uint8_t>& bytes)
{
    auto device = find (*impl_, id);
    return device != nullptr && device->writeMemory (address, bytes.data(), bytes.size());
}

bool SimBus::fillMemory (DeviceId id, uint32_t address, size_t length, uint8_t value)
{
    return writeMemory (id, address, std::vector<uint8_t> (length, value));
}

bool SimBus::setWriteProtected (DeviceId id, uint32_t address, bool isProtected)
{
    auto device = find (*impl_, id);
    return device != nullptr && device->setProtected (address, isProtected);
}

bool SimBus::dumpMemory (DeviceId id, const std::string& directory) const
{
    auto device = find (*impl_, id);
    return device != nullptr && device->dumpMemory (directory);
}

bool SimBus::keepFlash (DeviceId id, const std::string& path, std::string& error)
{
    auto device = find (*impl_, id);
    if (device == nullptr)
    {
        error = "no device " + std::to_string (id);
        return false;
    }
    return device->keepFlash (path, error);
}

std::vector<std::string> SimBus::transcript() const
{
    std::lock_guard<std::mutex> lock (impl_->transcriptMutex);
    std::vector<std::string> out;
    for (const auto& line : impl_->lines)
        out.push_back (line.second);
    return out;
}

std::vector<std::string> SimBus::transcript (DeviceId id) const
{
    std::lock_guard<std::mutex> lock (impl_->transcriptMutex);
    std::vector<std::string> out;
    for (const auto& line : impl_->lines)
        if (line.first == id)
            out.push_back (line.second);
    return out;
}

void SimBus::clearTranscript()
{
    std::lock_guard<std::mutex> lock (impl_->transcriptMutex);
    impl_->lines.clear();
}

std::vector<std::string> SimBus::apiCalls() const
{
    std::lock_guard<std::mutex> lock (impl_->callMutex);
    return impl_->calls;
}

size_t SimBus::apiCallCount (const std::string& function) const
{
    std::lock_guard<std::mutex> lock (impl_->callMutex);
    return static_cast<size_t> (std::count (impl_->calls.begin(), impl_->calls.end(), function));
}

void SimBus::clearApiCalls()
{
    std::lock_guard<std::mutex> lock (impl_->callMutex);
    impl_->calls.clear();
}

void SimBus::setTraceFile (const std::string& path)
{
    std::lock_guard<std::mutex> lock (impl_->transcriptMutex);
    if (impl_->trace.is_open())
        impl_->trace.close();
    if (! path.empty())
        impl_->trace.open (path, std::ios::app | std::ios::binary); // the same bytes on every system
}

void SimBus::setOutputDirectory (const std::string& directory)
{
    std::lock_guard<std::mutex> lock (impl_->outputMutex);
    impl_->outputDir = directory;
}

void SimBus::useEnvironmentAtFirstInit (bool enabled)
{
    std::lock_guard<std::mutex> lock (impl_->mutex);
    impl_->useEnvironment = enabled;
}

void SimBus::scheduleAt (std::chrono::milliseconds at, std::function<void (SimBus&)> action)
{
    std::lock_guard<std::mutex> lock (impl_->mutex);
    Impl::Event event;
    event.at = at;
    event.action = std::move (action);
    impl_->events.push_back (std::move (event));
}

void SimBus::scheduleAtRequest (int request, std::function<void (SimBus&)> action)
{
    std::lock_guard<std::mutex> lock (impl_->mutex);
    Impl::Event event;
    event.byRequest = true;
    event.request = request;
    event.action = std::move (action);
    impl_->events.push_back (std::move (event));
}

void SimBus::scheduleWhenFileExists (const std::string& path, std::function<void (SimBus&)> action)
{
    std::lock_guard<std::mutex> lock (impl_->mutex);
    Impl::Event event;
    event.file = path;
    event.action = std::move (action);
    impl_->events.push_back (std::move (event));
}

} // namespace dfusim
