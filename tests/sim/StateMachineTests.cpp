// The DFU 1.1 state machine with the DfuSe download cycle, as a table of
// (start state, request) -> (libusb result, state, status), and whole
// request sequences compared line by line.

#include "SimHost.h"

#include <chrono>
#include <string>
#include <thread>

using namespace simtest;
using dfusim::DfuState;
using dfusim::DfuStatus;

namespace
{
// DNLOAD appears twice because its payload decides what it means: Command sends a 5-byte DfuSe
// command, Leave sends no data at all.
enum class Req { Detach, Command, Leave, Upload, GetStatus, ClrStatus, GetState, Abort };

// One request sent to a device that has just been put into the start state, with everything that
// must hold afterwards. Rows don't depend on each other, so their order is free.
struct Row
{
    DfuState start;
    Req request;
    // What libusb returns for a control transfer: the number of data bytes moved, or a negative
    // error. So GETSTATUS gives 6, a DfuSe command 5, and a request without a data stage 0.
    int result;
    DfuState after;
    DfuStatus status;
};

const char* name (Req r)
{
    // There is no default label, so a compiler that checks enum switches can point out a request
    // added without a name. The return after the switch serves values outside the enum.
    switch (r)
    {
        case Req::Detach: return "DETACH";
        case Req::Command: return "DNLOAD(command)";
        case Req::Leave: return "DNLOAD(0)";
        case Req::Upload: return "UPLOAD";
        case Req::GetStatus: return "GETSTATUS";
        case Req::ClrStatus: return "CLRSTATUS";
        case Req::GetState: return "GETSTATE";
        case Req::Abort: return "ABORT";
    }
    return "?";
}

// libusb reports a stalled control request as this error. In the app state the stall changes
// nothing, while in the DFU states of the table it also leads to dfuERROR.
constexpr int pipe = LIBUSB_ERROR_PIPE;
constexpr auto ok = DfuStatus::OK;
constexpr auto stalled = DfuStatus::errSTALLEDPKT;
constexpr auto firmware = DfuStatus::errFIRMWARE;
// Start states that are not dfuERROR start with status OK; dfuERROR starts with errFIRMWARE.
const Row rows[] = {
    { DfuState::appIDLE, Req::Detach, 0, DfuState::appDETACH, ok },
    { DfuState::appIDLE, Req::Command, pipe, DfuState::appIDLE, ok },
    { DfuState::appIDLE, Req::Upload, pipe, DfuState::appIDLE, ok },
    { DfuState::appIDLE, Req::GetStatus, 6, DfuState::appIDLE, ok },
    { DfuState::appIDLE, Req::GetState, 1, DfuState::appIDLE, ok },
    { DfuState::appIDLE, Req::ClrStatus, pipe, DfuState::appIDLE, ok },
    { DfuState::appIDLE, Req::Abort, pipe, DfuState::appIDLE, ok },

    { DfuState::dfuIDLE, Req::Detach, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuIDLE, Req::Command, 5, DfuState::dfuDNLOAD_SYNC, ok },
    { DfuState::dfuIDLE, Req::Leave, 0, DfuState::dfuMANIFEST_SYNC, ok },
    { DfuState::dfuIDLE, Req::Upload, 16, DfuState::dfuUPLOAD_IDLE, ok },
    { DfuState::dfuIDLE, Req::GetStatus, 6, DfuState::dfuIDLE, ok },
    { DfuState::dfuIDLE, Req::GetState, 1, DfuState::dfuIDLE, ok },
    { DfuState::dfuIDLE, Req::ClrStatus, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuIDLE, Req::Abort, 0, DfuState::dfuIDLE, ok },

    { DfuState::dfuDNLOAD_SYNC, Req::Command, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuDNLOAD_SYNC, Req::Upload, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuDNLOAD_SYNC, Req::GetStatus, 6, DfuState::dfuDNLOAD_IDLE, ok },
    { DfuState::dfuDNLOAD_SYNC, Req::GetState, 1, DfuState::dfuDNLOAD_SYNC, ok },
    { DfuState::dfuDNLOAD_SYNC, Req::ClrStatus, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuDNLOAD_SYNC, Req::Abort, 0, DfuState::dfuIDLE, ok },

    { DfuState::dfuDNBUSY, Req::Command, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuDNBUSY, Req::GetStatus, 6, DfuState::dfuDNBUSY, ok },
    { DfuState::dfuDNBUSY, Req::GetState, 1, DfuState::dfuDNBUSY, ok },
    { DfuState::dfuDNBUSY, Req::ClrStatus, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuDNBUSY, Req::Abort, pipe, DfuState::dfuERROR, stalled },

    { DfuState::dfuDNLOAD_IDLE, Req::Detach, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuDNLOAD_IDLE, Req::Command, 5, DfuState::dfuDNLOAD_SYNC, ok },
    { DfuState::dfuDNLOAD_IDLE, Req::Leave, 0, DfuState::dfuMANIFEST_SYNC, ok },
    { DfuState::dfuDNLOAD_IDLE, Req::Upload, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuDNLOAD_IDLE, Req::GetStatus, 6, DfuState::dfuDNLOAD_IDLE, ok },
    { DfuState::dfuDNLOAD_IDLE, Req::ClrStatus, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuDNLOAD_IDLE, Req::Abort, 0, DfuState::dfuIDLE, ok },

    { DfuState::dfuMANIFEST_SYNC, Req::Command, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuMANIFEST_SYNC, Req::GetStatus, 6, DfuState::dfuMANIFEST, ok },
    { DfuState::dfuMANIFEST_SYNC, Req::GetState, 1, DfuState::dfuMANIFEST_SYNC, ok },
    { DfuState::dfuMANIFEST_SYNC, Req::Abort, 0, DfuState::dfuIDLE, ok },

    { DfuState::dfuUPLOAD_IDLE, Req::Command, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuUPLOAD_IDLE, Req::Upload, 16, DfuState::dfuUPLOAD_IDLE, ok },
    { DfuState::dfuUPLOAD_IDLE, Req::GetStatus, 6, DfuState::dfuUPLOAD_IDLE, ok },
    { DfuState::dfuUPLOAD_IDLE, Req::ClrStatus, pipe, DfuState::dfuERROR, stalled },
    { DfuState::dfuUPLOAD_IDLE, Req::Abort, 0, DfuState::dfuIDLE, ok },

    { DfuState::dfuERROR, Req::Detach, pipe, DfuState::dfuERROR, firmware },
    { DfuState::dfuERROR, Req::Command, pipe, DfuState::dfuERROR, firmware },
    { DfuState::dfuERROR, Req::Upload, pipe, DfuState::dfuERROR, firmware },
    { DfuState::dfuERROR, Req::GetStatus, 6, DfuState::dfuERROR, firmware },
    { DfuState::dfuERROR, Req::GetState, 1, DfuState::dfuERROR, firmware },
    { DfuState::dfuERROR, Req::ClrStatus, 0, DfuState::dfuIDLE, ok },
    { DfuState::dfuERROR, Req::Abort, pipe, DfuState::dfuERROR, firmware },
};

// Folds the three results into one string, so that a single comparison covers them all and a
// failing row prints state and status by name instead of as enum numbers.
std::string describe (int result, DfuState state, DfuStatus status)
{
    return std::to_string (result) + " " + dfusim::stateName (state) + " " + dfusim::statusName (status);
}
} // namespace

using StateMachine = SimTest;

// Each row gets a fresh device, exactly one request and one comparison. For example, UPLOAD in
// appIDLE stalls and the state stays appIDLE, but DETACH in dfuIDLE stalls and leaves dfuERROR
// with errSTALLEDPKT. A device that is already in dfuERROR keeps its errFIRMWARE when a request
// stalls.
TEST_F (StateMachine, EachStateAllowsItsRequestsAndStallsTheRestIntoDfuError)
{
    for (const Row& row : rows)
    {
        // Without a new bus the state left by one row, often dfuERROR, would be carried into the
        // next.
        resetBus();
        auto profile = dfusim::DeviceProfile::defaults();
        profile.initialState = row.start;
        profile.initialStatus = row.start == DfuState::dfuERROR ? firmware : ok;
        const auto id = attachAndOpen (profile);

        int result = 0;
        std::vector<uint8_t> data;
        switch (row.request)
        {
            case Req::Detach: result = host.detach(); break;
            // The command byte and a 32-bit little-endian address, 21 00 00 00 08, make up the 5
            // bytes that the table expects as the result.
            case Req::Command: result = host.command (0x21, 0x08000000); break;
            case Req::Leave: result = host.dnload (0, {}); break;
            // Blocks 0 and 1 are not memory data in DfuSe, so block 2 is the first that reads from
            // the address pointer. The 16 bytes asked for are the result expected in the rows that
            // allow UPLOAD.
            case Req::Upload: result = host.upload (2, 16, data); break;
            case Req::GetStatus: result = host.getStatus().result; break;
            case Req::ClrStatus: result = host.clrStatus(); break;
            // The helper returns the state itself, not a byte count. It is turned into the table's
            // 1 when it matches the start state, and otherwise into -100, which no row expects, so
            // a wrong state fails the row.
            case Req::GetState: result = host.getState() == static_cast<int> (row.start) ? 1 : -100; break;
            case Req::Abort: result = host.abort(); break;
        }
        // The state is read from the simulator and not by another GETSTATUS, because that request
        // can itself move the device on: from dfuDNLOAD_SYNC to dfuDNLOAD_IDLE, or from
        // dfuMANIFEST_SYNC to dfuMANIFEST.
        const auto s = bus().snapshot (id);
        EXPECT_EQ (describe (result, s.state, s.status), describe (row.result, row.after, row.status))
            << "in " << dfusim::stateName (row.start) << ", " << name (row.request);
        host.close();
    }
}

TEST_F (StateMachine, StatusReplyCarriesStatusPollTimeoutAndState)
{
    auto profile = dfusim::DeviceProfile::defaults();
    // Three different bytes, so that a swapped or dropped byte shows in the reply: 0x012345 must
    // arrive as 45 23 01.
    profile.pollTimeoutMs = 0x012345;
    // With scaling on, the reply would carry the value multiplied by the bus's time scale and not
    // these exact bytes.
    profile.scalePollTimeout = false;
    attachAndOpen (profile);

    // The command comes first because the reply under test is the busy one, which is the answer to
    // the first GETSTATUS after a command.
    ASSERT_EQ (host.command (0x41, 0x08000000), 5);
    uint8_t reply[6] = {};
    // Sent without the helper in order to see the raw bytes. 0xA1 is a class request to an
    // interface, device to host, and 3 is GETSTATUS; the last 0 means no time-out in libusb.
    ASSERT_EQ (libusb_control_transfer (host.handle, 0xA1, 3, 0, 0, reply, 6, 0), 6);
    // bStatus OK, bwPollTimeout 0x012345 little-endian, bState dfuDNBUSY, iString 0.
    const uint8_t expected[6] = { 0x00, 0x45, 0x23, 0x01, 0x04, 0x00 };
    EXPECT_EQ (std::vector<uint8_t> (reply, reply + 6), std::vector<uint8_t> (expected, expected + 6));
}

// Follows one erase, one address command and one data block through the whole cycle, then checks
// the same run three ways: by the transcript, by the memory contents and by the device's counters.
TEST_F (StateMachine, DfuseCommandsAndBlocksRunThroughSyncBusyAndIdle)
{
    const auto id = attachAndOpen();
    // The plain numbers in these tests are the bState values of DFU 1.1: 2 is dfuIDLE, 4
    // dfuDNBUSY, 5 dfuDNLOAD-IDLE, 7 dfuMANIFEST and 10 dfuERROR.
    EXPECT_EQ (host.getStatus().state, 2);
    EXPECT_EQ (host.commandAndWait (0x41, 0x08000800).state, 5);
    // 0x41 erases and 0x21 sets the address pointer. Block 2 below is written where the pointer
    // stands, which is why the data is later read back from 0x08000800.
    EXPECT_EQ (host.commandAndWait (0x21, 0x08000800).state, 5);
    EXPECT_EQ (host.dnloadAndWait (2, pattern (20)).state, 5);
    EXPECT_EQ (host.abort(), 0);

    // Each command or block takes three lines: the DNLOAD, the GETSTATUS that answers busy and the
    // one that answers idle. A short payload is listed in full, the 20-byte block as its first 8
    // bytes, the count of the other 12 and a checksum.
    const std::vector<std::string> expected {
        "GETSTATUS wIndex=0 len=6 -> 6 [status=0 poll=0 state=2(dfuIDLE)]",
        "DNLOAD wValue=0 wIndex=0 len=5 data=41 00 08 00 08 -> 5",
        "GETSTATUS wIndex=0 len=6 -> 6 [status=0 poll=0 state=4(dfuDNBUSY)]",
        "GETSTATUS wIndex=0 len=6 -> 6 [status=0 poll=0 state=5(dfuDNLOAD-IDLE)]",
        "DNLOAD wValue=0 wIndex=0 len=5 data=21 00 08 00 08 -> 5",
        "GETSTATUS wIndex=0 len=6 -> 6 [status=0 poll=0 state=4(dfuDNBUSY)]",
        "GETSTATUS wIndex=0 len=6 -> 6 [status=0 poll=0 state=5(dfuDNLOAD-IDLE)]",
        "DNLOAD wValue=2 wIndex=0 len=20 data=01 08 0f 16 1d 24 2b 32 ..+12 crc32=" + [] {
            char buffer[16];
            // CRC-32 of the 20-byte pattern, computed independently of the simulator.
            uint32_t crc = 0xFFFFFFFFu;
            // The usual bit-by-bit CRC-32: start with all ones, shift each byte out from its
            // lowest bit, and invert the result at the end.
            for (uint8_t b : pattern (20))
            {
                crc ^= b;
                for (int k = 0; k < 8; ++k)
                    crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
            // Eight digits with leading zeros, so the text has a fixed width. With the terminating
            // null it needs 9 of the 16 bytes.
            std::snprintf (buffer, sizeof (buffer), "%08x", ~crc);
            return std::string (buffer);
        }() + " -> 20",
        "GETSTATUS wIndex=0 len=6 -> 6 [status=0 poll=0 state=4(dfuDNBUSY)]",
        "GETSTATUS wIndex=0 len=6 -> 6 [status=0 poll=0 state=5(dfuDNLOAD-IDLE)]",
        "ABORT wIndex=0 -> 0",
    };
    EXPECT_EQ (bus().transcript(), expected);
    EXPECT_EQ (bus().readMemory (id, 0x08000800, 20), pattern (20));
    const auto s = bus().snapshot (id);
    // Erase and set address count as commands; the data block has its own counter.
    EXPECT_EQ (s.commands, 2);
    EXPECT_EQ (s.blocks, 1);
    EXPECT_EQ (s.sectorErases, 1);
}

// A DNLOAD only hands the command over. The GETSTATUS that answers dfuDNBUSY is what starts it, so
// a host that never asks for the status gets nothing erased.
TEST_F (StateMachine, OperationRunsOnlyAfterTheBusyReply)
{
    const auto id = attachAndOpen();
    // Erased flash reads 0xFF. Filling with 0x00 first makes it visible whether the erase has run.
    bus().fillMemory (id, 0x08000000, 16, 0x00);
    ASSERT_EQ (host.command (0x41, 0x08000000), 5);
    EXPECT_EQ (bus().readMemory (id, 0x08000000, 1), std::vector<uint8_t> { 0x00 }) << "erased before GETSTATUS";
    ASSERT_EQ (host.getStatus().state, 4);
    ASSERT_EQ (host.getStatus().state, 5);
    EXPECT_EQ (bus().readMemory (id, 0x08000000, 1), std::vector<uint8_t> { 0xFF });
}

TEST_F (StateMachine, BusyReplyReportsTheProfilePollTimeoutScaledWithTime)
{
    // The default poll time-out is 100 ms. Scale 0.5 turns it into 50 and scale 0.0 into 0, while
    // with scaling off it stays 100 even at scale 0.0.
    struct Case { double scale; bool scaled; unsigned expected; };
    for (const Case& c : { Case { 0.0, true, 0 }, Case { 0.5, true, 50 }, Case { 0.0, false, 100 }, Case { 1.0, true, 100 } })
    {
        resetBus();
        auto profile = dfusim::DeviceProfile::defaults();
        profile.scalePollTimeout = c.scaled;
        profile.timing = {};
        // Set one by one because an empty initialiser gives the struct its own default values,
        // which need not be zero.
        profile.timing.eraseBaseMs = profile.timing.eraseMsPerKiB = 0;
        attachAndOpen (profile);
        bus().setTimeScale (c.scale);
        ASSERT_EQ (host.command (0x21, 0x08000000), 5);
        EXPECT_EQ (host.getStatus().poll, c.expected) << "scale " << c.scale << " scaled " << c.scaled;
        host.close();
    }
}

// The erase takes 300 ms of real time, as the time scale is 1.0. A GETSTATUS sent meanwhile gets
// no busy reply but is answered when the erase ends.
TEST_F (StateMachine, StatusRequestIsHeldOffUntilTheEraseIsDone)
{
    auto profile = dfusim::DeviceProfile::defaults();
    profile.timing.eraseBaseMs = 300;
    profile.timing.eraseMsPerKiB = 0;
    attachAndOpen (profile);
    bus().setTimeScale (1.0);

    ASSERT_EQ (host.command (0x41, 0x08000000), 5);
    const auto busy = host.getStatus();
    ASSERT_EQ (busy.state, 4);
    // Shorter time-out than the erase: the transfer times out, the device goes on.
    EXPECT_EQ (host.getStatus (20).result, LIBUSB_ERROR_TIMEOUT);
    // The clock starts after the request that gave up at 20 ms, so roughly 280 ms of the erase
    // remain. The limit of 150 ms leaves room for a slow machine and still rules out an immediate
    // answer.
    const auto start = std::chrono::steady_clock::now();
    const auto done = host.getStatus();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ (done.state, 5);
    EXPECT_EQ (done.status, 0);
    EXPECT_GT (waited, std::chrono::milliseconds (150));
    EXPECT_EQ (host.command (0x21, 0x08000000), 5) << "the device keeps working after a timed-out request";
}

// The device starts in dfuERROR, so a command stalls until CLRSTATUS has brought it back to
// dfuIDLE. The two tens below are different things: state 10 is dfuERROR and status 10 is
// errFIRMWARE.
TEST_F (StateMachine, FirstStatusOfTheF4OptionIsErrFirmwareUntilCleared)
{
    attachAndOpen (dfusim::DeviceProfile::f4 (true));
    const auto first = host.getStatus();
    EXPECT_EQ (first.state, 10);
    EXPECT_EQ (first.status, 10);
    EXPECT_EQ (first.poll, 0u);
    EXPECT_EQ (host.command (0x21, 0x08000000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (host.clrStatus(), 0);
    EXPECT_EQ (host.getStatus().state, 2);
    EXPECT_EQ (host.commandAndWait (0x21, 0x08000000).state, 5);
}

TEST_F (StateMachine, ZeroLengthDownloadLeavesDfuAndDropsOffTheBus)
{
    const auto id = attachAndOpen();
    EXPECT_EQ (host.commandAndWait (0x21, 0x08000000).state, 5);
    // The missing data makes this the request to leave, not the block number: the table does the
    // same with block 0. The device is still there for one more GETSTATUS, which reports
    // dfuMANIFEST, and is gone at the next.
    EXPECT_EQ (host.dnload (2, {}), 0);
    EXPECT_EQ (host.getStatus().state, 7);
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE (bus().isAttached (id));
    // The simulator still answers for a device that has dropped off the bus, so its last state can
    // be examined.
    EXPECT_TRUE (bus().snapshot (id).leftDfu);
    const auto lines = bus().transcript();
    // Guards the indexing below: with fewer than three lines, the unsigned subtraction would wrap
    // round to a huge index.
    ASSERT_GE (lines.size(), 3u);
    EXPECT_EQ (lines[lines.size() - 3], "GETSTATUS wIndex=0 len=6 -> 6 [status=0 poll=0 state=7(dfuMANIFEST)]");
    EXPECT_EQ (lines[lines.size() - 2], "LEFT DFU");
    EXPECT_EQ (lines.back(), "GETSTATUS wIndex=0 len=6 -> LIBUSB_ERROR_NO_DEVICE");
}

TEST_F (StateMachine, UnknownDfuseCommandsAndBlockOneStall)
{
    struct Case { uint16_t block; std::vector<uint8_t> data; };
    // Each entry breaks one rule and keeps the others: 0x55 comes with the right 5 bytes, and 2049
    // bytes go to a valid block but are one more than the 2048 allowed.
    const Case cases[] = {
        { 0, { 0x55, 0, 0, 0, 8 } },       // unknown command code
        { 0, { 0x21, 0, 0, 0 } },          // set address pointer with 3 address bytes
        { 0, { 0x21 } },                   // set address pointer without address
        { 1, { 1, 2, 3 } },                // block 1 is reserved
        { 2, std::vector<uint8_t> (2049) } // longer than wTransferSize
    };
    for (const Case& c : cases)
    {
        // The previous case left its device in dfuERROR, where a download stalls whatever it
        // contains.
        resetBus();
        const auto id = attachAndOpen();
        EXPECT_EQ (host.dnload (c.block, c.data), LIBUSB_ERROR_PIPE) << "block " << c.block << " length " << c.data.size();
        EXPECT_EQ (bus().snapshot (id).state, DfuState::dfuERROR);
        EXPECT_EQ (bus().snapshot (id).status, stalled);
        host.close();
    }
}

TEST_F (StateMachine, RequestsToAnotherInterfaceStallWithoutTouchingTheDfuState)
{
    const auto id = attachAndOpen();
    uint8_t reply[6] = {};
    // wIndex 1 addresses another interface. Whether this stall alone spares the DFU state can't be
    // seen here, because the next request changes it; the second device below shows that.
    EXPECT_EQ (libusb_control_transfer (host.handle, 0xA1, 3, 0, 1, reply, 6, 0), LIBUSB_ERROR_PIPE);
    // DFU 1.1 defines the requests 0 to 6, so 9 is unknown to the DFU interface.
    EXPECT_EQ (libusb_control_transfer (host.handle, 0xA1, 9, 0, 0, reply, 6, 0), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (bus().snapshot (id).state, DfuState::dfuERROR) << "unknown class request on the DFU interface";
    resetBus();
    const auto other = attachAndOpen();
    EXPECT_EQ (libusb_control_transfer (host.handle, 0xA1, 3, 0, 1, reply, 6, 0), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (bus().snapshot (other).state, DfuState::dfuIDLE);
}

// A reset clears an error, ends a download and completes a detach, so these all arrive in dfuIDLE.
// Only a device still in appIDLE, which was never asked to detach, stays in its application.
TEST_F (StateMachine, UsbResetReturnsToDfuIdleAndAlternateSettingZero)
{
    struct Case { DfuState start; DfuState after; };
    const Case cases[] = {
        { DfuState::dfuERROR, DfuState::dfuIDLE },
        { DfuState::dfuDNLOAD_IDLE, DfuState::dfuIDLE },
        { DfuState::appDETACH, DfuState::dfuIDLE },
        { DfuState::appIDLE, DfuState::appIDLE },
    };
    for (const Case& c : cases)
    {
        resetBus();
        auto profile = dfusim::DeviceProfile::defaults();
        profile.initialState = c.start;
        const auto id = bus().attach (profile);
        ASSERT_EQ (host.open (0, 1), 0);
        EXPECT_EQ (libusb_reset_device (host.handle), 0);
        const auto s = bus().snapshot (id);
        EXPECT_EQ (s.state, c.after) << dfusim::stateName (c.start);
        EXPECT_EQ (s.altSetting, 0);
        host.close();
    }
}

// With this quirk a GETSTATUS during the erase stalls at once instead of being held off. The stall
// must not count as an error: the later request finds dfuDNLOAD-IDLE and status 0 without a
// CLRSTATUS in between.
TEST_F (StateMachine, L4QuirkStallsStatusDuringAnEraseAndReportsItAfterwards)
{
    auto profile = dfusim::DeviceProfile::l4 (true);
    profile.timing.eraseBaseMs = 200;
    profile.timing.eraseMsPerKiB = 0;
    const auto id = attachAndOpen (profile);
    bus().setTimeScale (1.0);
    bus().fillMemory (id, 0x08000000, 1, 0x00);
    ASSERT_EQ (host.command (0x41, 0x08000000), 5);
    ASSERT_EQ (host.getStatus().state, 4);
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_PIPE);
    // Longer than the 200 ms erase, so the next request comes when it is over.
    std::this_thread::sleep_for (std::chrono::milliseconds (250));
    const auto after = host.getStatus();
    EXPECT_EQ (after.state, 5);
    EXPECT_EQ (after.status, 0);
    EXPECT_EQ (bus().readMemory (id, 0x08000000, 1), std::vector<uint8_t> { 0xFF });
}

TEST_F (StateMachine, H7RevisionVStaysBusyErasingTheSecondBank)
{
    attachAndOpen (dfusim::DeviceProfile::h7 (true));
    // Sectors are 128 KiB: 7 * 0x20000 = 0xE0000 is the last one of the first bank, and 8 *
    // 0x20000 = 0x100000 the first of the second.
    EXPECT_EQ (host.commandAndWait (0x41, 0x080E0000).state, 5) << "sector 7";
    ASSERT_EQ (host.command (0x41, 0x08100000), 5);
    // Polled by hand a fixed number of times, because waiting for the end of the busy state would
    // not finish here.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (host.getStatus().state, 4) << "sector 8";
    // ABORT is not allowed in dfuDNBUSY, but its stall moves the device to dfuERROR, and from
    // there CLRSTATUS leads back to dfuIDLE. That is the way out of the endless erase.
    EXPECT_EQ (host.abort(), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (host.clrStatus(), 0);
    EXPECT_EQ (host.getStatus().state, 2);
}
