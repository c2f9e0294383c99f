/*
 * Turns each call made on a simulated DFU device into a change of its boot loader model and a
 * transcript line. A control transfer first lets time pass in the model, then goes through the
 * injected faults, and what they let through is put to the model until it answers, stalls or is
 * cut short. Model, claims, faults and counters share one mutex; helpers such as dropOff,
 * leaveIfDone, trigger and the Locked ones expect it to be held. A device leaves the bus once and
 * does not come back, and its kept flash is written to its file at that moment.
 */
#include "SimDevice.h"

#include "FlashFile.h"
#include "SimBusImpl.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace dfusim
{
namespace
{
constexpr uint8_t standardGetDescriptor = 6;

// Bitwise CRC-32 in its reflected form, with all ones going in and an inversion at the end. The
// text "123456789" gives cbf43926, so transcript values can be checked with common tools.
uint32_t crc32 (const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
    {
        crc ^= data[i];
        // The mask replaces a branch: a low bit of 1 makes 0u - 1 = 0xFFFFFFFF and the polynomial
        // is applied, a low bit of 0 makes the mask 0 and leaves just the shift.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string hexBytes (const uint8_t* data, size_t length)
{
    // Big blocks show their first bytes, how many more there are, and a CRC
    // of the whole block, so transcripts stay readable and still compare.
    const size_t shown = length <= 16 ? length : 8;
    std::string out;
    char buffer[16];
    for (size_t i = 0; i < shown; ++i)
    {
        std::snprintf (buffer, sizeof (buffer), i == 0 ? "%02x" : " %02x", data[i]);
        out += buffer;
    }
    if (shown < length)
    {
        std::snprintf (buffer, sizeof (buffer), "%08x", crc32 (data, length));
        out += " ..+" + std::to_string (length - shown) + " crc32=" + buffer;
    }
    return out;
}

// The width pads with zeros but does not cut: hex (5, 4) gives "0x0005". The buffer holds the
// prefix, the eight digits of a 32-bit value and the terminator.
std::string hex (unsigned value, int digits)
{
    char buffer[16];
    std::snprintf (buffer, sizeof (buffer), "0x%0*x", digits, value);
    return buffer;
}

bool isDfuClass (const SetupPacket& s)
{
    // Bits 5 and 6 hold the request type (1 is class) and the low five bits the recipient (1 is
    // interface). Both 0x21 and 0xA1 pass, because the direction bit is not looked at.
    return ((s.bmRequestType >> 5) & 3) == 1 && (s.bmRequestType & 0x1F) == 1;
}

bool isDfu (const SetupPacket& s, DfuRequest request)
{
    return isDfuClass (s) && s.bRequest == static_cast<uint8_t> (request);
}

// Known DFU requests and GET_DESCRIPTOR get a short form, the rest a generic CONTROL line with the
// raw setup fields. A null data pointer leaves the payload out, which is how control() describes
// an IN request whose buffer holds nothing from the host.
std::string describeRequest (const SetupPacket& s, const uint8_t* data)
{
    const std::string wIndex = " wIndex=" + std::to_string (s.wIndex);
    const std::string len = " len=" + std::to_string (s.wLength);
    if (isDfuClass (s) && s.bRequest <= static_cast<uint8_t> (DfuRequest::ABORT))
    {
        const std::string name = requestName (s.bRequest);
        switch (static_cast<DfuRequest> (s.bRequest))
        {
            case DfuRequest::DETACH: return name + " wValue=" + std::to_string (s.wValue) + wIndex;
            case DfuRequest::DNLOAD:
                return name + " wValue=" + std::to_string (s.wValue) + wIndex + len
                     + (s.wLength > 0 && data != nullptr ? " data=" + hexBytes (data, s.wLength) : "");
            case DfuRequest::UPLOAD: return name + " wValue=" + std::to_string (s.wValue) + wIndex + len;
            case DfuRequest::GETSTATUS:
            case DfuRequest::GETSTATE: return name + wIndex + len;
            case DfuRequest::CLRSTATUS:
            case DfuRequest::ABORT: return name + wIndex;
        }
    }
    // A type field of 0 is a standard request. The high byte of wValue is the descriptor type and
    // the low byte its index, so 0x0302 reads as type=3 index=2.
    if ((s.bmRequestType & 0x60) == 0 && s.bRequest == standardGetDescriptor)
        return std::string ("GET_DESCRIPTOR") + (s.bmRequestType != 0x80 ? " bmRequestType=" + hex (s.bmRequestType, 2) : "")
             + " type=" + std::to_string (s.wValue >> 8) + " index=" + std::to_string (s.wValue & 0xFF)
             + " wIndex=" + hex (s.wIndex, 4) + len;
    std::string line = "CONTROL bmRequestType=" + hex (s.bmRequestType, 2) + " bRequest=" + std::to_string (s.bRequest)
                     + " wValue=" + hex (s.wValue, 4) + " wIndex=" + hex (s.wIndex, 4) + len;
    if ((s.bmRequestType & 0x80) == 0 && s.wLength > 0 && data != nullptr)
        line += " data=" + hexBytes (data, s.wLength);
    return line;
}

// The data is read only as far as the result reaches. A GETSTATUS reply that a fault cut below 6
// bytes is not decoded, and its bytes are printed as plain data instead.
std::string describeResult (const SetupPacket& s, int result, const uint8_t* data)
{
    if (result < 0)
        return " -> " + libusbErrorName (result);
    std::string out = " -> " + std::to_string (result);
    if (isDfu (s, DfuRequest::GETSTATUS) && result == 6)
    {
        // The poll time is a 24-bit little-endian number of milliseconds: the bytes e8 03 00 give
        // 1000.
        const unsigned poll = data[1] | data[2] << 8 | data[3] << 16;
        out += " [status=" + std::to_string (data[0]) + " poll=" + std::to_string (poll) + " state="
             + std::to_string (data[4]) + "(" + stateName (static_cast<DfuState> (data[4])) + ")]";
    }
    else if (isDfu (s, DfuRequest::GETSTATE) && result == 1)
        out += " [state=" + std::to_string (data[0]) + "(" + stateName (static_cast<DfuState> (data[0])) + ")]";
    else if ((s.bmRequestType & 0x80) != 0 && result > 0 && ! (s.bRequest == standardGetDescriptor && (s.bmRequestType & 0x60) == 0))
        out += " data=" + hexBytes (data, static_cast<size_t> (result));
    return out;
}

// Decides which requests count towards a fault. The kinds overlap: a DNLOAD without data matches
// Any, Dnload and Leave whatever its wValue.
bool requestMatches (RequestKind kind, const SetupPacket& s)
{
    const bool dnload = isDfu (s, DfuRequest::DNLOAD);
    switch (kind)
    {
        case RequestKind::Any: return true;
        case RequestKind::Detach: return isDfu (s, DfuRequest::DETACH);
        case RequestKind::Dnload: return dnload;
        // A DNLOAD with data is a command at wValue 0 and a memory block from 2 upwards. With
        // wValue 1 it is neither, and matches just Any and Dnload.
        case RequestKind::Command: return dnload && s.wValue == 0 && s.wLength > 0;
        case RequestKind::Block: return dnload && s.wValue >= 2 && s.wLength > 0;
        case RequestKind::Leave: return dnload && s.wLength == 0;
        case RequestKind::Upload: return isDfu (s, DfuRequest::UPLOAD);
        case RequestKind::GetStatus: return isDfu (s, DfuRequest::GETSTATUS);
        case RequestKind::ClrStatus: return isDfu (s, DfuRequest::CLRSTATUS);
        case RequestKind::GetState: return isDfu (s, DfuRequest::GETSTATE);
        case RequestKind::Abort: return isDfu (s, DfuRequest::ABORT);
        case RequestKind::GetDescriptor: return (s.bmRequestType & 0x60) == 0 && s.bRequest == standardGetDescriptor;
        case RequestKind::Standard: return (s.bmRequestType & 0x60) == 0;
    }
    return false;
}
} // namespace

// The model is built from the members profile and descriptorSet, not from the parameter. They are
// declared before it in the class, so they exist by then and live as long as it does; keep that
// order.
SimDevice::SimDevice (SimBus::Impl& b, DeviceId id, const std::string& name, const DeviceProfile& p,
                      uint8_t address, uint8_t port)
    : bus (b), deviceId (id), deviceName (name), profile (p), descriptorSet (p), busAddress (address),
      portNumber (port), model (profile, descriptorSet)
{
}

// Runs with the device mutex held, so the lines of one device appear in the order in which its
// state changed. Any lock the bus takes here comes after the device's.
void SimDevice::record (const std::string& line)
{
    bus.record (deviceId, deviceName, line);
}

// Needs the mutex. The result points into the faults vector, so it holds only until addFault() or
// clearFaults() runs; a caller that is going to wait must copy what it needs first.
template <typename Matches>
const Fault* SimDevice::trigger (FaultKind kind, Matches matches)
{
    const Fault* fired = nullptr;
    for (ActiveFault& active : faults)
        if (active.fault.kind == kind && matches (active.fault) && countTrigger (active.fault, active.seen) && fired == nullptr)
            fired = &active.fault;
    return fired;
}

void SimDevice::unplug (const char* line)
{
    std::lock_guard<std::mutex> lock (mutex);
    dropOff (line);
}

void SimDevice::dropOff (const char* line)
{
    // The exchange lets one caller through, so an unplug and an end of DFU that meet give one
    // transcript line and one save.
    if (! attached.exchange (false))
        return;
    record (line);
    saveFlashLocked();
    // attached is already false here, which is what the waits in control() test. Notifying before
    // that change could leave a transfer asleep until its next deadline.
    wake.notify_all();
}

void SimDevice::leaveIfDone (std::unique_lock<std::mutex>&)
{
    // Nothing here runs on a timer: the device leaves when some call next brings the model up to
    // the present. The test of attached below keeps a second such call from dumping the memory
    // again.
    model.advance (Clock::now());
    if (! model.leftDfu() || ! attached.load())
        return;
    // Manifestation is over: the boot loader jumps to the application and
    // drops off the bus.
    const std::string directory = bus.outputDirectory();
    if (! directory.empty())
        dumpLocked (directory);
    dropOff ("LEFT DFU");
}

void SimDevice::advance()
{
    std::unique_lock<std::mutex> lock (mutex);
    leaveIfDone (lock);
}

void SimDevice::addFault (const Fault& fault)
{
    std::lock_guard<std::mutex> lock (mutex);
    // The count starts at 0, so requests made before the fault was added do not bring it closer to
    // firing.
    faults.push_back (ActiveFault { fault, 0 });
}

void SimDevice::clearFaults()
{
    std::lock_guard<std::mutex> lock (mutex);
    faults.clear();
}

int SimDevice::open()
{
    std::lock_guard<std::mutex> lock (mutex);
    int result = 0;
    // The fault is asked before the connection is tested, so an open of a device that is gone
    // still counts towards it and may return its error.
    if (const Fault* fault = trigger (FaultKind::OpenFails, [] (const Fault&) { return true; }))
        result = fault->error;
    else if (! attached)
        result = LIBUSB_ERROR_NO_DEVICE;
    else
        ++openHandles;
    record ("OPEN -> " + (result < 0 ? libusbErrorName (result) : std::to_string (result)));
    return result;
}

void SimDevice::close (const void* handle)
{
    std::lock_guard<std::mutex> lock (mutex);
    // Closing gives back the interfaces this handle still claimed; those of other handles stay.
    // erase returns the next element, which keeps the loop valid while it removes.
    for (auto it = claims.begin(); it != claims.end();)
        it = it->second == handle ? claims.erase (it) : std::next (it);
    // The count stops at zero when a close follows an open that had failed.
    openHandles = std::max (0, openHandles - 1);
    record ("CLOSE");
}

// The handle is compared by address and never dereferenced. Claiming an interface again with the
// same handle succeeds, while another handle gets BUSY until the first one releases or closes.
int SimDevice::claim (const void* handle, int interface)
{
    std::lock_guard<std::mutex> lock (mutex);
    int result = 0;
    if (! attached)
        result = LIBUSB_ERROR_NO_DEVICE;
    else if (const Fault* fault = trigger (FaultKind::ClaimFails, [] (const Fault&) { return true; }))
        result = fault->error;
    else if (interface < 0 || interface >= descriptorSet.interfaceCount())
        result = LIBUSB_ERROR_NOT_FOUND;
    else if (claims.count (interface) != 0 && claims[interface] != handle)
        result = LIBUSB_ERROR_BUSY;
    else
        claims[interface] = handle;
    record ("CLAIM interface=" + std::to_string (interface) + " -> "
            + (result < 0 ? libusbErrorName (result) : std::to_string (result)));
    return result;
}

int SimDevice::release (const void* handle, int interface)
{
    std::lock_guard<std::mutex> lock (mutex);
    int result = 0;
    auto it = claims.find (interface);
    if (it == claims.end() || it->second != handle)
        result = LIBUSB_ERROR_NOT_FOUND;
    else
    {
        // The claim goes away even when the device has left the bus, although the caller is then
        // told NO_DEVICE.
        claims.erase (it);
        if (! attached)
            result = LIBUSB_ERROR_NO_DEVICE;
    }
    record ("RELEASE interface=" + std::to_string (interface) + " -> "
            + (result < 0 ? libusbErrorName (result) : std::to_string (result)));
    return result;
}

int SimDevice::setAlt (const void* handle, int interface, int alt)
{
    std::lock_guard<std::mutex> lock (mutex);
    int result = 0;
    auto it = claims.find (interface);
    if (! attached)
        result = LIBUSB_ERROR_NO_DEVICE;
    else if (it == claims.end() || it->second != handle)
        result = LIBUSB_ERROR_NOT_FOUND;
    else if (const Fault* fault = trigger (FaultKind::SetAltFails, [] (const Fault&) { return true; }))
        result = fault->error;
    else
        result = model.selectAlt (interface, alt);
    record ("SET_ALT interface=" + std::to_string (interface) + " alt=" + std::to_string (alt) + " -> "
            + (result < 0 ? libusbErrorName (result) : std::to_string (result)));
    return result;
}

int SimDevice::reset()
{
    std::lock_guard<std::mutex> lock (mutex);
    int result = 0;
    if (! attached)
        result = LIBUSB_ERROR_NO_DEVICE;
    else
        model.busReset();
    record ("RESET -> " + (result < 0 ? libusbErrorName (result) : std::to_string (result)));
    return result;
}

int SimDevice::control (const SetupPacket& setup, uint8_t* data, unsigned int timeoutMs)
{
    // Called before the mutex is taken, because anything it does to this device through the public
    // methods needs that mutex.
    bus.beforeRequest();
    const auto start = Clock::now();
    const auto transferDeadline = timeoutMs == 0 ? Clock::time_point::max()
                                                 : start + std::chrono::milliseconds (timeoutMs);
    const bool in = (setup.bmRequestType & 0x80) != 0;
    std::unique_lock<std::mutex> lock (mutex);
    // A manifestation that ended since the last call is settled first, so its LEFT DFU line comes
    // before this request and the request then fails with NO_DEVICE.
    leaveIfDone (lock);
    const std::string request = describeRequest (setup, in ? nullptr : data);
    // The exits below go through here, so each request leaves one line and the bus can alter its
    // outcome first. The minimum trims long replies (8 bytes for a wLength of 6 become 6) and
    // leaves negative errors alone.
    auto finish = [&] (int result) {
        SimBus::ControlReply reply { deviceId, setup.bmRequestType, setup.bRequest, setup.wValue, setup.wLength, data, result };
        bus.filterReply (reply);
        result = std::min<int> (reply.result, setup.wLength); // never more than the host asked for
        record (request + describeResult (setup, result, data));
        return result;
    };

    if (! attached)
        return finish (LIBUSB_ERROR_NO_DEVICE);
    auto matching = [&] (const Fault& f) { return requestMatches (f.request, setup); };
    // The order of the fault kinds matters: the first of Unplug, Wedge, RequestFails and
    // StringFails to fire ends the request, so later kinds do not count it.
    if (trigger (FaultKind::Unplug, matching) != nullptr)
    {
        dropOff ("UNPLUG");
        return finish (LIBUSB_ERROR_NO_DEVICE);
    }
    if (const Fault* fault = trigger (FaultKind::Wedge, matching))
    {
        model.wedge (fault->status);
        return finish (LIBUSB_ERROR_PIPE);
    }
    if (const Fault* fault = trigger (FaultKind::RequestFails, matching))
    {
        // Copied because the wait releases the mutex, and a clearFaults() in that time would leave
        // the pointer dangling.
        const int error = fault->error;
        // A simulated timeout takes as long as a real one, unless an unplug ends it sooner. With
        // no limit given the error comes back at once, and the caller must do the waiting.
        if (error == LIBUSB_ERROR_TIMEOUT && timeoutMs > 0)
            wake.wait_until (lock, transferDeadline, [&] { return ! attached.load(); });
        return finish (attached ? error : LIBUSB_ERROR_NO_DEVICE);
    }
    // Descriptor type 3 is a string, so a wValue of 0x0304 asks for string 4. A fault whose
    // stringIndex is 0 means the first layout string.
    const bool isStringRequest = requestMatches (RequestKind::GetDescriptor, setup) && (setup.wValue >> 8) == 3;
    if (isStringRequest && trigger (FaultKind::StringFails, [&] (const Fault& f) {
            const uint8_t index = f.stringIndex != 0 ? f.stringIndex : descriptorSet.firstLayoutString();
            return (setup.wValue & 0xFF) == index;
        }) != nullptr)
        return finish (LIBUSB_ERROR_PIPE);

    // These faults do not fail the transfer; they are handed to the model along with the request.
    // StaysBusy overrides ErrorStatus when both fire, and both have then counted.
    OperationFault operationFault = OperationFault::None;
    DfuStatus faultStatus = DfuStatus::errWRITE;
    if (isDfu (setup, DfuRequest::DNLOAD) && setup.wLength > 0)
    {
        if (const Fault* fault = trigger (FaultKind::ErrorStatus, matching))
        {
            operationFault = OperationFault::Error;
            faultStatus = fault->status;
        }
        if (trigger (FaultKind::StaysBusy, matching) != nullptr)
            operationFault = OperationFault::StaysBusy;
    }
    // Asked once, before the loop, so a GETSTATUS that is held off and tried again counts as one.
    // The length is copied because the loop releases the mutex.
    const Fault* shortStatus = isDfu (setup, DfuRequest::GETSTATUS)
                                 ? trigger (FaultKind::ShortStatus, [] (const Fault&) { return true; })
                                 : nullptr;
    const int shortLength = shortStatus != nullptr ? shortStatus->length : -1;

    // Counts requests that get as far as the model, once each however often the loop runs. Those
    // ended by a fault above or by a missing device are not included.
    ++requests;
    // Each round puts the same request to the model at the current time, until it is Done or
    // stalls. A held-off reply names the time until which waiting makes sense.
    for (;;)
    {
        const auto reply = model.handle (setup, data, Clock::now(), bus.timeScale(), operationFault, faultStatus);
        if (reply.kind == BootLoaderModel::Reply::Kind::Done)
        {
            // A short length of 4 turns a 6-byte status into 4, and -1 stands for no fault, so a
            // length of 0 is still a valid one.
            const int length = shortLength >= 0 ? std::min (shortLength, reply.length) : reply.length;
            const int result = finish (length);
            // Comes after finish() so that the reply to the last request stands in the transcript
            // before LEFT DFU.
            leaveIfDone (lock);
            return result;
        }
        if (reply.kind == BootLoaderModel::Reply::Kind::Stall)
            return finish (LIBUSB_ERROR_PIPE);

        // Held off: wait for the operation, the caller's timeout, an unplug
        // or the next scheduled bus event, whichever comes first.
        const auto nextEvent = bus.nextEventTime();
        const auto until = std::min ({ reply.until, transferDeadline, nextEvent });
        // The wait gives up the mutex, so other calls can reach the device meanwhile. The
        // predicate makes wake-ups without an unplug go back to waiting.
        wake.wait_until (lock, until, [&] { return ! attached.load(); });
        if (! attached)
            return finish (LIBUSB_ERROR_NO_DEVICE);
        const auto now = Clock::now();
        // With a limit of 100 ms and an operation of 300 ms this returns at 100. If the operation
        // is over by now as well, the loop goes round and the model answers instead.
        if (now >= transferDeadline && now < reply.until)
            return finish (LIBUSB_ERROR_TIMEOUT); // the device keeps working on its operation
        if (now >= nextEvent)
        {
            // The mutex is not recursive, so a scheduled event that unplugs this very device would
            // deadlock if it were still held. The state may have changed afterwards, hence the new
            // test.
            lock.unlock();
            bus.pump();
            lock.lock();
            if (! attached)
                return finish (LIBUSB_ERROR_NO_DEVICE);
        }
        leaveIfDone (lock);
        if (! attached)
            return finish (LIBUSB_ERROR_NO_DEVICE);
    }
}

DeviceSnapshot SimDevice::snapshot()
{
    std::unique_lock<std::mutex> lock (mutex);
    // Even a snapshot can make the device leave the bus, with its dump and flash save, so that the
    // values below describe the present.
    leaveIfDone (lock);
    DeviceSnapshot s;
    s.attached = attached;
    s.state = model.state();
    s.status = model.status();
    s.addressPointer = model.addressPointer();
    s.altSetting = model.currentAlt (descriptorSet.dfuInterface());
    s.leftDfu = model.leftDfu();
    s.requests = requests;
    s.commands = model.commands();
    s.blocks = model.blocks();
    s.sectorErases = model.sectorErases();
    s.massErases = model.massErases();
    s.openHandles = openHandles;
    return s;
}

std::vector<uint8_t> SimDevice::readMemory (uint32_t address, size_t length)
{
    std::unique_lock<std::mutex> lock (mutex);
    leaveIfDone (lock);
    std::vector<uint8_t> out;
    if (! model.memory().rawRead (address, length, out))
        out.clear();
    return out;
}

bool SimDevice::writeMemory (uint32_t address, const uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> lock (mutex);
    return model.memory().rawWrite (address, data, length);
}

bool SimDevice::setProtected (uint32_t address, bool isProtected)
{
    std::lock_guard<std::mutex> lock (mutex);
    return model.memory().setProtected (address, isProtected);
}

bool SimDevice::dumpMemory (const std::string& directory)
{
    std::lock_guard<std::mutex> lock (mutex);
    return dumpLocked (directory);
}

bool SimDevice::dumpLocked (const std::string& directory)
{
    // This is 67108864 bytes for one segment. A segment above it, or one that cannot be read, is
    // skipped without turning the result false.
    constexpr uint64_t maxDump = 64u << 20; // absurd custom layouts are not written out
    std::error_code ignored;
    // The error is not looked at because a missing directory shows up below, where the file fails
    // to open and ok becomes false.
    std::filesystem::create_directories (directory, ignored);
    bool ok = true;
    for (const auto& segment : model.memory().segments())
    {
        std::vector<uint8_t> bytes;
        if (segment.length > maxDump || ! model.memory().rawRead (segment.address, static_cast<size_t> (segment.length), bytes))
            continue;
        char file[32];
        // Each segment gets its own file, named after the device and the start address, such as
        // name-08000000.bin.
        std::snprintf (file, sizeof (file), "-%08X.bin", segment.address);
        std::ofstream out (std::filesystem::path (directory) / (deviceName + file), std::ios::binary | std::ios::trunc);
        out.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
        ok = ok && out.good();
    }
    return ok;
}

bool SimDevice::keepFlash (const std::string& path, std::string& error)
{
    std::lock_guard<std::mutex> lock (mutex);
    FlashMemory::Segment flash;
    if (! FlashFile::flashOf (model.memory(), flash))
    {
        error = "'" + deviceName + "' has no flash to keep";
        return false;
    }
    std::vector<uint8_t> bytes;
    switch (FlashFile::read (path, flash, bytes, error))
    {
        // The path is not stored on failure, so a file that could not be read is not overwritten
        // later. A missing file is no failure: the flash stays as it is and the file is written at
        // the first save.
        case FlashFile::ReadResult::Failed: return false;
        case FlashFile::ReadResult::Missing: break;
        case FlashFile::ReadResult::Loaded: model.memory().rawWrite (flash.address, bytes.data(), bytes.size()); break;
    }
    flashFile = path;
    return true;
}

void SimDevice::saveFlash()
{
    std::lock_guard<std::mutex> lock (mutex);
    // A device that has left the bus saved its flash in dropOff() already.
    if (attached)
        saveFlashLocked();
}

void SimDevice::saveFlashLocked()
{
    FlashMemory::Segment flash;
    std::vector<uint8_t> bytes;
    if (flashFile.empty() || ! FlashFile::flashOf (model.memory(), flash)
        || ! model.memory().rawRead (flash.address, static_cast<size_t> (flash.length), bytes))
        return;
    // Nobody is there to take an error value: the run goes on, and the next
    // one finds the file as it was.
    std::string error;
    if (! FlashFile::write (flashFile, bytes, error))
        std::fprintf (stderr, "dfusim: %s\n", error.c_str());
}

} // namespace dfusim
