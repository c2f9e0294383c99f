#pragma once

#include "Descriptors.h"
#include "DeviceProfile.h"
#include "DfuTypes.h"
#include "FlashMemory.h"

#include <chrono>
#include <cstdint>
#include <vector>

// The boot loader itself: the DFU 1.1 state machine (Appendix A) with the
// DfuSe commands and flash operations, and the standard requests of the
// control endpoint. It knows nothing of threads, libusb or faults beyond
// what the caller passes in: time is an argument, and a request that arrives
// while a flash operation runs is answered with "hold off until T" for the
// caller to wait out. Not thread-safe: the owning SimDevice serialises it.
namespace dfusim
{

using Clock = std::chrono::steady_clock;

struct SetupPacket
{
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// What an operation queued by a DNLOAD is made to do instead of its work.
enum class OperationFault
{
    None,
    Error,      // ends in dfuERROR with the given status
    StaysBusy   // never ends
};

class BootLoaderModel
{
public:
    struct Reply
    {
        enum class Kind { Done, Stall, HoldOff } kind = Kind::Done;
        int length = 0;                 // bytes moved in the data stage
        Clock::time_point until {};     // HoldOff: when the device answers again
    };

    BootLoaderModel (const DeviceProfile& profile, const Descriptors& descriptors);

    // One control transfer at `now`. IN data goes to `data` (wLength bytes
    // available); OUT data comes from it. `scale` is the bus time scale.
    // `fault`/`faultStatus` apply to an operation this request queues.
    Reply handle (const SetupPacket& setup, uint8_t* data, Clock::time_point now, double scale,
                  OperationFault fault = OperationFault::None, DfuStatus faultStatus = DfuStatus::errWRITE);

    // Completes a running operation whose time is up.
    void advance (Clock::time_point now);

    // The device enters dfuERROR with `status` and stays there: CLRSTATUS is
    // accepted from then on but changes nothing.
    void wedge (DfuStatus status);

    // SET_INTERFACE. 0, or LIBUSB_ERROR_NOT_FOUND for an unknown setting.
    int selectAlt (int interface, int alt);
    int currentAlt (int interface) const;
    // USB reset: back to dfuIDLE (or appIDLE -> stays, appDETACH -> dfuIDLE).
    void busReset();

    // After a DNLOAD of length 0 was confirmed (or Read Unprotect ran): the
    // moment the device drops off the bus; max() while it stays.
    Clock::time_point leaveTime() const { return leaveAt; }
    bool leftDfu() const { return hasLeft; }

    DfuState state() const { return dfuState; }
    DfuStatus status() const { return dfuStatus; }
    uint32_t addressPointer() const { return pointer; }
    int commands() const { return commandCount; }
    int blocks() const { return blockCount; }
    int sectorErases() const { return eraseCount; }
    int massErases() const { return massEraseCount; }

    FlashMemory& memory() { return flash; }
    const FlashMemory& memory() const { return flash; }

private:
    struct Operation
    {
        bool queued = false;
        bool started = false;
        uint16_t block = 0;
        std::vector<uint8_t> bytes;
        Clock::time_point deadline {};
        OperationFault fault = OperationFault::None;
        DfuStatus faultStatus = DfuStatus::errWRITE;
        int statusStalls = 0; // status requests stalled while it ran (L4 quirk)
        int busyReplies = 0;  // extra dfuDNBUSY replies while it ran (busy-again quirk)
    };

    Reply standardRequest (const SetupPacket& setup, uint8_t* data);
    Reply dfuRequest (const SetupPacket& setup, uint8_t* data, Clock::time_point now, double scale,
                      OperationFault fault, DfuStatus faultStatus);
    Reply stall (bool entersError = true);
    Reply getStatus (uint8_t* data, uint16_t wLength, Clock::time_point now, double scale);
    Reply dnload (const SetupPacket& setup, const uint8_t* data, OperationFault fault, DfuStatus faultStatus);
    Reply upload (const SetupPacket& setup, uint8_t* data);
    double operationMs() const;
    bool erasing() const;
    // A quirk that every operation shows at least once has not shown yet.
    bool quirkPending() const;
    void finishOperation();
    void fail (DfuStatus status);
    int memoryAlt() const; // the memory behind the selected DFU alternate setting
    static Reply copyOut (const std::vector<uint8_t>& bytes, uint8_t* data, uint16_t wLength);

    const DeviceProfile profile;
    const Descriptors& descriptors;
    FlashMemory flash;

    DfuState dfuState;
    DfuStatus dfuStatus;
    uint32_t pointer = 0;
    bool readProtected = false;
    bool wedged = false;
    std::vector<int> altOf;   // selected alternate setting per interface
    Operation operation;
    Clock::time_point leaveAt = Clock::time_point::max();
    bool hasLeft = false;
    bool configured = true;

    int commandCount = 0, blockCount = 0, eraseCount = 0, massEraseCount = 0;
};

} // namespace dfusim
