/*
 * Simulates a DFU boot loader behind a control endpoint: each request goes through handle, which
 * first completes work whose time has passed, then answers, stalls or tells the caller when to try
 * again. A DNLOAD only queues an operation; the next GETSTATUS starts its clock, and the flash
 * changes in finishOperation once the deadline is reached. One Operation, the DFU state and the
 * address pointer are shared by these steps, so a single operation is pending at a time. Errors
 * put the machine in dfuERROR, which CLRSTATUS or a bus reset leaves unless the device is wedged,
 * when only the reset does.
 */
#include "BootLoaderModel.h"

#include <libusb.h>

#include <algorithm>
#include <cmath>

namespace dfusim
{
namespace
{
constexpr uint8_t cmdSetAddress = 0x21, cmdErase = 0x41, cmdReadUnprotect = 0x92;

bool isDfuMode (DfuState state)
{
    return state != DfuState::appIDLE && state != DfuState::appDETACH;
}

// Lowest byte first: 00 40 00 08 gives 0x08004000. The casts come before the shifts so that the
// top byte is not shifted into the sign bit of an int.
uint32_t littleEndian32 (const uint8_t* bytes)
{
    return static_cast<uint32_t> (bytes[0]) | static_cast<uint32_t> (bytes[1]) << 8
         | static_cast<uint32_t> (bytes[2]) << 16 | static_cast<uint32_t> (bytes[3]) << 24;
}

Clock::duration scaled (double ms, double scale)
{
    // A negative product becomes zero, so a deadline never lies before the moment it is counted
    // from; 40 ms at scale 0.25 gives 10 ms.
    const double value = std::max (0.0, ms * scale);
    return std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double, std::milli> (value));
}
} // namespace

BootLoaderModel::BootLoaderModel (const DeviceProfile& p, const Descriptors& d)
    : profile (p), descriptors (d), dfuState (p.initialState), dfuStatus (p.initialStatus),
      readProtected (p.readProtected), wedged (p.clearStatusKeepsError)
{
    for (size_t k = 0; k < profile.altSettings.size(); ++k)
    {
        const AltSetting& alt = profile.altSettings[k];
        flash.addLayout (static_cast<int> (k), alt.memoryLayout.empty() ? alt.layout : alt.memoryLayout);
    }
    for (uint32_t address : profile.writeProtected)
        flash.setProtected (address, true);
    pointer = profile.initialAddressPointer;
    // A profile pointer of 0 means none was given: the first segment of alternate setting 0
    // supplies the address, and without such a segment the pointer stays 0.
    if (pointer == 0)
        for (const auto& segment : flash.segments())
            if (segment.alt == 0)
            {
                pointer = segment.address;
                break;
            }
    altOf.assign (static_cast<size_t> (std::max (1, descriptors.interfaceCount())), 0);
}

bool BootLoaderModel::erasing() const
{
    // The block number is tested because a data block may also begin with the erase byte; the
    // empty check covers the idle Operation, whose block is 0 as well.
    return operation.block == 0 && ! operation.bytes.empty() && operation.bytes[0] == cmdErase;
}

bool BootLoaderModel::quirkPending() const
{
    // While this is true, advance keeps an operation open past its deadline, so a quirk shows even
    // when the host first asks for status after the work would have ended.
    return (profile.stallsStatusDuringErase && erasing() && operation.statusStalls == 0)
        || (profile.answersBusyWhileWorking && operation.busyReplies == 0);
}

void BootLoaderModel::wedge (DfuStatus status)
{
    // Besides the present error this makes later ones stick: busReset returns to dfuIDLE but
    // leaves wedged set, so CLRSTATUS has no effect on the next dfuERROR either.
    wedged = true;
    fail (status);
}

void BootLoaderModel::advance (Clock::time_point now)
{
    // A StaysBusy operation never completes here; once started, only fail or busReset clears it,
    // for example when an ABORT stalls in dfuDNBUSY.
    if (operation.started && operation.fault != OperationFault::StaysBusy && now >= operation.deadline
        && ! quirkPending())
        finishOperation();
    if (dfuState == DfuState::dfuMANIFEST && now >= leaveAt)
        hasLeft = true;
}

BootLoaderModel::Reply BootLoaderModel::handle (const SetupPacket& setup, uint8_t* data, Clock::time_point now,
                                                double scale, OperationFault fault, DfuStatus faultStatus)
{
    advance (now);
    // The ROM executes flash operations in the foreground: the control
    // endpoint is not serviced until the operation is done, unless a quirk
    // makes it answer status requests meanwhile.
    const bool statusRequest = setup.bRequest == static_cast<uint8_t> (DfuRequest::GETSTATUS)
                            && (setup.bmRequestType & 0x60) == 0x20;
    // A StaysBusy operation skips this block, as its deadline means nothing; requests are then
    // judged in dfuDNBUSY, where GETSTATUS keeps reporting busy.
    if (operation.started && operation.fault != OperationFault::StaysBusy)
    {
        if (now >= operation.deadline && ! statusRequest)
            finishOperation(); // the quirks show only to status requests
        else if (statusRequest && profile.stallsStatusDuringErase && erasing())
        {
            ++operation.statusStalls;
            return Reply { Reply::Kind::Stall, 0, {} };
        }
        else if (statusRequest && profile.answersBusyWhileWorking)
        {
            ++operation.busyReplies;
            return getStatus (data, setup.wLength, now, scale);
        }
        else
            return Reply { Reply::Kind::HoldOff, 0, operation.deadline };
    }
    // max() means no departure is scheduled, so there is no time to hold off until.
    if (dfuState == DfuState::dfuMANIFEST && leaveAt != Clock::time_point::max() && now < leaveAt)
        return Reply { Reply::Kind::HoldOff, 0, leaveAt };

    // Bits 5 and 6 hold the type, bits 0 to 4 the recipient: 0xA1 gives type 1 (class) and
    // recipient 1 (interface).
    const int type = (setup.bmRequestType >> 5) & 3;
    const int recipient = setup.bmRequestType & 0x1F;
    if (type == 0)
        return standardRequest (setup, data);
    const int interface = setup.wIndex & 0xFF;
    // DFU requests count only while a DFU alternate setting is selected on that interface;
    // otherwise they stall and the DFU state is untouched.
    if (type == 1 && recipient == 1 && interface == descriptors.dfuInterface()
        && descriptors.isDfuAlt (interface, currentAlt (interface)))
        return dfuRequest (setup, data, now, scale, fault, faultStatus);
    return stall (false);
}

BootLoaderModel::Reply BootLoaderModel::copyOut (const std::vector<uint8_t>& bytes, uint8_t* data, uint16_t wLength)
{
    const size_t n = std::min<size_t> (bytes.size(), wLength);
    std::copy_n (bytes.begin(), n, data);
    return Reply { Reply::Kind::Done, static_cast<int> (n), {} };
}

BootLoaderModel::Reply BootLoaderModel::standardRequest (const SetupPacket& setup, uint8_t* data)
{
    constexpr uint8_t getStatus = 0, getDescriptor = 6, getConfiguration = 8, setConfiguration = 9,
                      getInterface = 10, setInterface = 11;
    const bool in = (setup.bmRequestType & 0x80) != 0;
    const int recipient = setup.bmRequestType & 0x1F;
    const uint8_t descriptorType = static_cast<uint8_t> (setup.wValue >> 8);
    const uint8_t descriptorIndex = static_cast<uint8_t> (setup.wValue & 0xFF);

    if (in && setup.bRequest == getDescriptor && recipient == 0)
    {
        switch (descriptorType)
        {
            case 0x01: return copyOut (descriptors.device(), data, setup.wLength);
            case 0x02:
                if (descriptorIndex != 0)
                    break;
                return copyOut (descriptors.configuration(), data, setup.wLength);
            case 0x03:
            {
                const auto bytes = descriptors.string (descriptorIndex);
                if (bytes.empty())
                    break;
                return copyOut (bytes, data, setup.wLength);
            }
            case 0x21:
                if (descriptors.dfuInterface() < 0)
                    break;
                return copyOut (descriptors.dfuFunctional(), data, setup.wLength);
            default: break;
        }
        return stall (false);
    }
    if (in && setup.bRequest == getDescriptor && recipient == 1 && descriptorType == 0x21
        && (setup.wIndex & 0xFF) == descriptors.dfuInterface())
        return copyOut (descriptors.dfuFunctional(), data, setup.wLength);
    if (in && setup.bRequest == getStatus)
        return copyOut ({ 0, 0 }, data, setup.wLength);
    if (in && setup.bRequest == getConfiguration && recipient == 0)
        return copyOut ({ static_cast<uint8_t> (configured ? 1 : 0) }, data, setup.wLength);
    if (! in && setup.bRequest == setConfiguration && recipient == 0 && setup.wValue <= 1)
    {
        configured = setup.wValue == 1;
        return Reply {};
    }
    if (in && setup.bRequest == getInterface && recipient == 1 && (setup.wIndex & 0xFF) < descriptors.interfaceCount())
        return copyOut ({ static_cast<uint8_t> (currentAlt (setup.wIndex & 0xFF)) }, data, setup.wLength);
    if (! in && setup.bRequest == setInterface && recipient == 1
        && selectAlt (setup.wIndex & 0xFF, setup.wValue) == 0)
        return Reply {};
    return stall (false);
}

BootLoaderModel::Reply BootLoaderModel::stall (bool entersError)
{
    // A device already in dfuERROR keeps its first status, and run-time mode has no error state to
    // enter.
    if (entersError && isDfuMode (dfuState) && dfuState != DfuState::dfuERROR)
        fail (DfuStatus::errSTALLEDPKT);
    return Reply { Reply::Kind::Stall, 0, {} };
}

void BootLoaderModel::fail (DfuStatus status)
{
    // Clearing the operation stops queued or running work from changing the flash after the error.
    operation = {};
    dfuState = DfuState::dfuERROR;
    dfuStatus = status;
}

BootLoaderModel::Reply BootLoaderModel::dfuRequest (const SetupPacket& setup, uint8_t* data, Clock::time_point now,
                                                    double scale, OperationFault fault, DfuStatus faultStatus)
{
    const bool in = (setup.bmRequestType & 0x80) != 0;
    const auto request = static_cast<DfuRequest> (setup.bRequest);
    const bool inRequest = request == DfuRequest::UPLOAD || request == DfuRequest::GETSTATUS
                        || request == DfuRequest::GETSTATE;
    // A wrong direction is refused before the switch, so the cases below need not check it; in DFU
    // mode a DNLOAD sent as IN, for example, stalls and enters dfuERROR.
    if (setup.bRequest > static_cast<uint8_t> (DfuRequest::ABORT) || in != inRequest)
        return stall();

    if (! isDfuMode (dfuState))
    {
        // Run-time mode: only DETACH, GETSTATUS and GETSTATE; a stall there
        // does not enter dfuERROR.
        if (request == DfuRequest::GETSTATUS)
            return getStatus (data, setup.wLength, now, scale);
        if (request == DfuRequest::GETSTATE)
            return copyOut ({ static_cast<uint8_t> (dfuState) }, data, setup.wLength);
        if (request == DfuRequest::DETACH && dfuState == DfuState::appIDLE)
        {
            dfuState = DfuState::appDETACH;
            return Reply {};
        }
        // A refused request also cancels a pending DETACH: appDETACH falls back to appIDLE.
        dfuState = DfuState::appIDLE;
        return stall (false);
    }

    switch (request)
    {
        case DfuRequest::GETSTATUS: return getStatus (data, setup.wLength, now, scale);
        case DfuRequest::GETSTATE: return copyOut ({ static_cast<uint8_t> (dfuState) }, data, setup.wLength);
        case DfuRequest::CLRSTATUS:
            if (dfuState != DfuState::dfuERROR)
                return stall();
            if (wedged)
                return Reply {};
            dfuState = DfuState::dfuIDLE;
            dfuStatus = DfuStatus::OK;
            return Reply {};
        case DfuRequest::ABORT:
            switch (dfuState)
            {
                case DfuState::dfuIDLE:
                case DfuState::dfuDNLOAD_SYNC:
                case DfuState::dfuDNLOAD_IDLE:
                case DfuState::dfuMANIFEST_SYNC:
                case DfuState::dfuUPLOAD_IDLE:
                    // After a DNLOAD whose GETSTATUS has not come yet, this drops the queued
                    // operation and the flash stays as it was.
                    operation = {};
                    dfuState = DfuState::dfuIDLE;
                    return Reply {};
                default: return stall();
            }
        case DfuRequest::DNLOAD:
            if (dfuState != DfuState::dfuIDLE && dfuState != DfuState::dfuDNLOAD_IDLE)
                return stall();
            return dnload (setup, data, fault, faultStatus);
        case DfuRequest::UPLOAD:
            // A set-address command leaves the device in dfuDNLOAD-IDLE, so the host must send
            // ABORT before it can upload.
            if (dfuState != DfuState::dfuIDLE && dfuState != DfuState::dfuUPLOAD_IDLE)
                return stall();
            return upload (setup, data);
        case DfuRequest::DETACH:
        default: return stall();
    }
}

BootLoaderModel::Reply BootLoaderModel::getStatus (uint8_t* data, uint16_t wLength, Clock::time_point now, double scale)
{
    uint32_t poll = 0;
    // A block passes here twice: the first GETSTATUS starts it and reports dfuDNBUSY; after
    // finishOperation has cleared it and returned to dfuDNLOAD-SYNC, the next reports
    // dfuDNLOAD-IDLE.
    if (dfuState == DfuState::dfuDNLOAD_SYNC)
    {
        if (operation.queued && ! operation.started)
        {
            // The operation starts once this reply is out; the next request
            // is held off until it is done.
            operation.started = true;
            operation.deadline = now + scaled (operationMs(), scale);
            dfuState = DfuState::dfuDNBUSY;
        }
        else
        {
            dfuState = DfuState::dfuDNLOAD_IDLE;
        }
    }
    else if (dfuState == DfuState::dfuMANIFEST_SYNC)
    {
        dfuState = DfuState::dfuMANIFEST;
        leaveAt = now + scaled (profile.timing.leaveMs, scale);
    }
    if (dfuState == DfuState::dfuDNBUSY)
    {
        const double ms = profile.scalePollTimeout ? profile.pollTimeoutMs * scale : profile.pollTimeoutMs;
        // The poll time has three bytes in the reply, lowest first, hence the cap at 2^24 - 1; 300
        // ms is 0x00012C and goes out as 2C 01 00.
        poll = static_cast<uint32_t> (std::min (16777215.0, std::round (ms)));
    }
    return copyOut ({ static_cast<uint8_t> (dfuStatus), static_cast<uint8_t> (poll & 0xFF),
                      static_cast<uint8_t> ((poll >> 8) & 0xFF), static_cast<uint8_t> ((poll >> 16) & 0xFF),
                      static_cast<uint8_t> (dfuState), 0 },
                    data, wLength);
}

BootLoaderModel::Reply BootLoaderModel::dnload (const SetupPacket& setup, const uint8_t* data,
                                                OperationFault fault, DfuStatus faultStatus)
{
    if (setup.wLength == 0)
    {
        // DfuSe: leave DFU, jumping to the image at the address pointer.
        dfuState = DfuState::dfuMANIFEST_SYNC;
        return Reply {};
    }
    // Block 0 carries commands and blocks from 2 on carry data, so block 1 has no meaning and is
    // refused.
    if (setup.wLength > profile.transferSize || setup.wValue == 1)
        return stall();
    if (setup.wValue == 0)
    {
        // Length and first byte are checked together: 41 with four address bytes erases one
        // sector, 41 alone is a mass erase.
        const bool known = (setup.wLength == 5 && (data[0] == cmdSetAddress || data[0] == cmdErase))
                        || (setup.wLength == 1 && (data[0] == cmdErase || data[0] == cmdReadUnprotect));
        if (! known)
            return stall();
    }
    // The profile's limit overrides the caller's fault; 0 switches it off, and otherwise every
    // sector erase at or above that address hangs.
    if (setup.wValue == 0 && setup.wLength == 5 && data[0] == cmdErase && profile.staysBusyErasingFrom != 0
        && littleEndian32 (data + 1) >= profile.staysBusyErasingFrom)
        fault = OperationFault::StaysBusy;
    operation = {};
    operation.queued = true;
    operation.block = setup.wValue;
    // The bytes are copied because the work is done later, when the caller's buffer may hold
    // something else.
    operation.bytes.assign (data, data + setup.wLength);
    operation.fault = fault;
    operation.faultStatus = faultStatus;
    dfuState = DfuState::dfuDNLOAD_SYNC;
    return Reply { Reply::Kind::Done, setup.wLength, {} };
}

BootLoaderModel::Reply BootLoaderModel::upload (const SetupPacket& setup, uint8_t* data)
{
    if (setup.wLength > profile.transferSize || setup.wValue == 1)
        return stall();
    if (setup.wValue == 0)
    {
        const Reply reply = copyOut ({ 0x00, cmdSetAddress, cmdErase, cmdReadUnprotect }, data, setup.wLength);
        // A short frame ends the upload.
        dfuState = reply.length < setup.wLength ? DfuState::dfuIDLE : DfuState::dfuUPLOAD_IDLE;
        return reply;
    }
    if (readProtected)
    {
        fail (DfuStatus::errVENDOR);
        return Reply { Reply::Kind::Stall, 0, {} };
    }
    // Blocks count from 2 in steps of transferSize, whatever wLength is: pointer 0x08000000,
    // transferSize 2048 and block 5 give 0x08000000 + 3 * 2048 = 0x08001800.
    const uint32_t address = pointer + static_cast<uint32_t> (setup.wValue - 2) * profile.transferSize;
    if (flash.read (memoryAlt(), address, data, setup.wLength) != FlashMemory::Result::Ok)
    {
        fail (DfuStatus::errTARGET);
        return Reply { Reply::Kind::Stall, 0, {} };
    }
    dfuState = DfuState::dfuUPLOAD_IDLE;
    return Reply { Reply::Kind::Done, setup.wLength, {} };
}

double BootLoaderModel::operationMs() const
{
    const auto& bytes = operation.bytes;
    if (operation.block >= 2)
        return profile.timing.programMsPerKiB * static_cast<double> (bytes.size()) / 1024.0;
    if (bytes[0] == cmdSetAddress)
        return 0.0;
    if (bytes[0] == cmdErase && bytes.size() == 5)
    {
        const uint32_t size = flash.sectorSizeAt (memoryAlt(), littleEndian32 (bytes.data() + 1));
        // With a base of 10 ms and 2 ms per KiB, a 16384-byte sector takes 10 + 32 = 42 ms; a size
        // of 0 takes no time, and finishOperation settles the result.
        return size == 0 ? 0.0 : profile.timing.eraseBaseMs + profile.timing.eraseMsPerKiB * size / 1024.0;
    }
    return profile.timing.massEraseMs;
}

void BootLoaderModel::finishOperation()
{
    // Work goes on from a copy, because clearing the operation would otherwise wipe the bytes
    // still being used.
    const Operation done = operation;
    operation = {};
    if (done.fault == OperationFault::Error)
    {
        fail (done.faultStatus);
        return;
    }
    dfuState = DfuState::dfuDNLOAD_SYNC; // the block is complete; GETSTATUS reports dfuDNLOAD-IDLE
    const int alt = memoryAlt();
    const auto& bytes = done.bytes;

    if (done.block >= 2)
    {
        // Counts blocks tried, even those then refused, whereas eraseCount goes up only after
        // success.
        ++blockCount;
        if (readProtected)
            return fail (DfuStatus::errVENDOR);
        const uint32_t address = pointer + static_cast<uint32_t> (done.block - 2) * profile.transferSize;
        if (flash.program (alt, address, bytes.data(), bytes.size()) != FlashMemory::Result::Ok)
            fail (DfuStatus::errTARGET);
        return;
    }

    ++commandCount;
    // Tested before readProtected, since this command must work on a protected device.
    if (bytes[0] == cmdReadUnprotect)
    {
        // Mass-erases, then the device resets and drops off the bus.
        flash.massErase (alt);
        ++massEraseCount;
        readProtected = false;
        dfuState = DfuState::dfuMANIFEST;
        // The deadline has already been reached, so the device is gone at once, with no final
        // GETSTATUS and no hold-off.
        leaveAt = done.deadline;
        hasLeft = true;
        return;
    }
    if (readProtected)
        return fail (DfuStatus::errVENDOR);
    if (bytes.size() == 1)
    {
        if (flash.massErase (alt) != FlashMemory::Result::Ok)
            return fail (DfuStatus::errTARGET);
        ++massEraseCount;
        return;
    }
    const uint32_t address = littleEndian32 (bytes.data() + 1);
    if (bytes[0] == cmdSetAddress)
    {
        // The pointer changes only after the check, so a refused address leaves the earlier one in
        // force.
        if (! flash.inRange (alt, address, 1, 0))
            return fail (DfuStatus::errTARGET);
        pointer = address;
        return;
    }
    uint32_t erased = 0;
    if (flash.erase (alt, address, erased) != FlashMemory::Result::Ok)
        return fail (DfuStatus::errTARGET);
    ++eraseCount;
}

int BootLoaderModel::selectAlt (int interface, int alt)
{
    if (alt < 0 || alt >= descriptors.altSettingCount (interface))
        return LIBUSB_ERROR_NOT_FOUND;
    altOf[static_cast<size_t> (interface)] = alt;
    return 0;
}

int BootLoaderModel::currentAlt (int interface) const
{
    return interface >= 0 && static_cast<size_t> (interface) < altOf.size() ? altOf[static_cast<size_t> (interface)] : 0;
}

int BootLoaderModel::memoryAlt() const
{
    const int interface = descriptors.dfuInterface();
    return descriptors.memoryIndex (interface, currentAlt (interface));
}

void BootLoaderModel::busReset()
{
    // Pending work is dropped without touching the flash; the address pointer and wedged outlive
    // the reset.
    operation = {};
    std::fill (altOf.begin(), altOf.end(), 0);
    // DFU mode is entered from run time by a DETACH and then a reset while still in appDETACH;
    // without the DETACH the reset changes no state.
    if (dfuState == DfuState::appIDLE)
        return;
    dfuState = DfuState::dfuIDLE;
    dfuStatus = DfuStatus::OK;
}

} // namespace dfusim
