// Injected faults, each at its chosen occurrence, seen through the same
// DfuSe download a host would run.

#include "SimHost.h"

#include <chrono>
#include <string>

using namespace simtest;
using dfusim::Fault;
using dfusim::FaultKind;
using dfusim::RequestKind;

namespace
{
// n counts matching requests from 1. The length, status and repeat fields keep their defaults here
// and are set by the tests that need them. The default error is what libusb reports for a stalled
// request.
Fault fault (FaultKind kind, RequestKind request, int n, int error = LIBUSB_ERROR_PIPE)
{
    Fault f;
    f.kind = kind;
    f.request = request;
    f.occurrence = n;
    f.error = error;
    return f;
}

// A count is joined to the tag, while an error follows a colon by name: 5 after E gives E5, -4
// after B gives B:LIBUSB_ERROR_NO_DEVICE.
std::string outcome (const char* tag, int result)
{
    return std::string (tag) + (result < 0 ? ":" + dfusim::libusbErrorName (result) : std::to_string (result));
}

// Status, erase, set address, two blocks: one word per request, e.g. "S6:5"
// (GETSTATUS returned 6, state 5), "S6:10/4" (dfuERROR, status 4), "E5",
// "B:LIBUSB_ERROR_NO_DEVICE". Stops at the first failure or after four
// busy replies in a row.
std::string runDownload (SimHost& host)
{
    std::string out;
    auto add = [&] (const std::string& word) { out += (out.empty() ? "" : " ") + word; };
    // Asks for the status until the device leaves dfuDNBUSY (4), at most four times. False ends
    // the download: the request failed, the device is in dfuERROR (10) or it stayed busy.
    auto poll = [&] {
        for (int busy = 0; busy < 4; ++busy)
        {
            const Status s = host.getStatus();
            // A reply of the wrong length has no state to look at. It is written down and, unless
            // it is an error, taken as a pass: a 4-byte reply gives S4 and the download goes on.
            if (s.result != 6)
            {
                add (outcome ("S", s.result));
                return s.result >= 0;
            }
            add ("S6:" + std::to_string (s.state) + (s.state == 10 ? "/" + std::to_string (s.status) : ""));
            if (s.state != 4)
                return s.state != 10;
        }
        add ("stuck");
        return false;
    };
    if (! poll())
        return out;
    struct Step { const char* tag; uint16_t block; std::vector<uint8_t> data; };
    // Block 0 carries commands: 0x41 erases and 0x21 sets the address pointer, both with
    // 0x08000000 sent low byte first. Data blocks begin at 2, and each lies one transfer size
    // after the one before, so blocks 2 and 3 start at 0x08000000 and 0x08000800.
    const Step steps[] = {
        { "E", 0, { 0x41, 0x00, 0x00, 0x00, 0x08 } },
        { "A", 0, { 0x21, 0x00, 0x00, 0x00, 0x08 } },
        { "B", 2, pattern (2048, 3) },
        { "B", 3, pattern (2048, 4) },
    };
    for (const Step& step : steps)
    {
        const int r = host.dnload (step.block, step.data);
        add (outcome (step.tag, r));
        if (r < 0 || ! poll())
            return out;
    }
    return out;
}
} // namespace

using Faults = SimTest;

TEST_F (Faults, EachFaultStrikesTheDownloadAtItsOccurrence)
{
    // Nine GETSTATUS requests and four downloads. The first reply after each download is the busy
    // one, the second shows how the work ended.
    const std::string clean = "S6:2 E5 S6:4 S6:5 A5 S6:4 S6:5 B2048 S6:4 S6:5 B2048 S6:4 S6:5";
    struct Case { const char* what; Fault fault; std::string expected; };
    Fault shortStatus = fault (FaultKind::ShortStatus, RequestKind::GetStatus, 1);
    shortStatus.length = 4;
    Fault eraseFails = fault (FaultKind::ErrorStatus, RequestKind::Command, 1);
    eraseFails.status = dfusim::DfuStatus::errERASE;
    Fault secondBlockFails = fault (FaultKind::ErrorStatus, RequestKind::Block, 2);
    secondBlockFails.status = dfusim::DfuStatus::errWRITE;
    // Occurrences count only requests of the fault's kind. The third GETSTATUS is the second one
    // after the erase; the fifth request of any kind is the set-address command, after S, E, S, S.
    // The first case waits for an upload, which this download doesn't send.
    const Case cases[] = {
        { "no fault", fault (FaultKind::RequestFails, RequestKind::Upload, 1), clean },
        { "3rd GETSTATUS fails with IO", fault (FaultKind::RequestFails, RequestKind::GetStatus, 3, LIBUSB_ERROR_IO),
          "S6:2 E5 S6:4 S:LIBUSB_ERROR_IO" },
        { "2nd command stalls", fault (FaultKind::RequestFails, RequestKind::Command, 2), "S6:2 E5 S6:4 S6:5 A:LIBUSB_ERROR_PIPE" },
        { "1st block fails with NO_DEVICE", fault (FaultKind::RequestFails, RequestKind::Block, 1, LIBUSB_ERROR_NO_DEVICE),
          "S6:2 E5 S6:4 S6:5 A5 S6:4 S6:5 B:LIBUSB_ERROR_NO_DEVICE" },
        { "5th request of any kind", fault (FaultKind::RequestFails, RequestKind::Any, 5, LIBUSB_ERROR_IO),
          "S6:2 E5 S6:4 S6:5 A:LIBUSB_ERROR_IO" },
        { "first status reply is short", shortStatus, "S4 E5 S6:4 S6:5 A5 S6:4 S6:5 B2048 S6:4 S6:5 B2048 S6:4 S6:5" },
        { "erase ends in errERASE", eraseFails, "S6:2 E5 S6:4 S6:10/4" },
        { "2nd block ends in errWRITE", secondBlockFails, "S6:2 E5 S6:4 S6:5 A5 S6:4 S6:5 B2048 S6:4 S6:5 B2048 S6:4 S6:10/3" },
        { "1st block stays busy", fault (FaultKind::StaysBusy, RequestKind::Block, 1),
          "S6:2 E5 S6:4 S6:5 A5 S6:4 S6:5 B2048 S6:4 S6:4 S6:4 S6:4 stuck" },
        { "unplugged at the 2nd block", fault (FaultKind::Unplug, RequestKind::Block, 2),
          "S6:2 E5 S6:4 S6:5 A5 S6:4 S6:5 B2048 S6:4 S6:5 B:LIBUSB_ERROR_NO_DEVICE" },
        { "unplugged at the 1st request", fault (FaultKind::Unplug, RequestKind::Any, 1), "S:LIBUSB_ERROR_NO_DEVICE" },
    };
    for (const Case& c : cases)
    {
        resetBus();
        const auto id = bus().attach();
        // Injected before the open, yet the unplug at the first request must let the open pass and
        // strike the first GETSTATUS: opening doesn't count as a request.
        ASSERT_TRUE (bus().inject (id, c.fault));
        ASSERT_EQ (host.open(), 0);
        EXPECT_EQ (runDownload (host), c.expected) << c.what << ": " << c.fault.describe();
        host.close();
    }
}

TEST_F (Faults, FailedRequestDoesNotReachTheDevice)
{
    const auto id = attachAndOpen();
    bus().inject (id, fault (FaultKind::RequestFails, RequestKind::Command, 1, LIBUSB_ERROR_TIMEOUT));
    EXPECT_EQ (host.command (0x41, 0x08000000), LIBUSB_ERROR_TIMEOUT);
    // The error alone can't tell a lost request from a lost reply, so the device's state and
    // command count are checked too. The transcript still lists the attempt.
    EXPECT_EQ (bus().snapshot (id).state, dfusim::DfuState::dfuIDLE);
    EXPECT_EQ (bus().snapshot (id).commands, 0);
    EXPECT_EQ (bus().transcript(), std::vector<std::string> { "DNLOAD wValue=0 wIndex=0 len=5 data=41 00 00 00 08 -> LIBUSB_ERROR_TIMEOUT" });
}

TEST_F (Faults, RepeatCountsHowManyOccurrencesFail)
{
    struct Case { int n; int repeat; std::string expected; };
    // -9 is LIBUSB_ERROR_PIPE. A repeat of 2 with n = 2 spoils the second and third requests; a
    // repeat of 0 sets no end, so with n = 3 the rest fail.
    const Case cases[] = {
        { 2, 1, "6 -9 6 6 6" },
        { 2, 2, "6 -9 -9 6 6" },
        { 3, 0, "6 6 -9 -9 -9" },
    };
    for (const Case& c : cases)
    {
        resetBus();
        const auto id = attachAndOpen();
        Fault f = fault (FaultKind::RequestFails, RequestKind::GetStatus, c.n);
        f.repeat = c.repeat;
        bus().inject (id, f);
        std::string results;
        for (int i = 0; i < 5; ++i)
            results += (i ? " " : "") + std::to_string (host.getStatus().result);
        EXPECT_EQ (results, c.expected) << "n=" << c.n << " repeat=" << c.repeat;
        host.close();
    }
}

TEST_F (Faults, StuckBusyOperationEndsOnlyWhenAnotherRequestStallsIt)
{
    const auto id = attachAndOpen();
    bus().inject (id, fault (FaultKind::StaysBusy, RequestKind::Command, 1));
    // The byte is zero so that an erase can be seen: erased flash reads 0xFF.
    bus().fillMemory (id, 0x08000000, 1, 0x00);
    ASSERT_EQ (host.command (0x41, 0x08000000), 5);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (host.getStatus().state, 4);
    // Asking for the state doesn't end the operation; the abort does, by being stalled and putting
    // the device in dfuERROR.
    EXPECT_EQ (host.getState(), 4);
    EXPECT_EQ (host.abort(), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (host.getStatus().state, 10);
    EXPECT_EQ (host.clrStatus(), 0);
    EXPECT_EQ (host.commandAndWait (0x41, 0x08000000).state, 5);
    EXPECT_EQ (bus().readMemory (id, 0x08000000, 1), std::vector<uint8_t> { 0xFF });
}

TEST_F (Faults, ErrorStatusAfterABlockLeavesTheMemoryUnwritten)
{
    const auto id = attachAndOpen();
    Fault f = fault (FaultKind::ErrorStatus, RequestKind::Block, 1);
    f.status = dfusim::DfuStatus::errPROG;
    bus().inject (id, f);
    // Sets the pointer so that block 2 would land at 0x08000000, the place read back below. Its
    // two zero bytes would show there against 0xFF if the block were written.
    ASSERT_EQ (host.commandAndWait (0x21, 0x08000000).state, 5);
    const auto s = host.dnloadAndWait (2, { 0x00, 0x00 });
    EXPECT_EQ (s.state, 10);
    EXPECT_EQ (s.status, 6);
    EXPECT_EQ (bus().readMemory (id, 0x08000000, 2), (std::vector<uint8_t> { 0xFF, 0xFF }));
    EXPECT_EQ (host.dnload (2, { 0x00 }), LIBUSB_ERROR_PIPE) << "dfuERROR refuses the next download";
}

TEST_F (Faults, ACommandEndingInDfuErrorWithStatusOkWasNotCarriedOutAndOnlyStatusAndClearAreTakenUntilCleared)
{
    const auto id = attachAndOpen();
    // The second sector is used because the pointer starts at 0x08000000: a move to 0x08000800 can
    // be told from no move.
    bus().fillMemory (id, 0x08000800, 1, 0x00);
    Fault notDone = fault (FaultKind::ErrorStatus, RequestKind::Command, 1);
    notDone.status = dfusim::DfuStatus::OK;
    // Two occurrences: the set-address command uses up the first and the erase the second, so the
    // commands sent after the second clear are carried out.
    notDone.repeat = 2;
    bus().inject (id, notDone);

    const auto pointer = host.commandAndWait (0x21, 0x08000800);
    EXPECT_EQ (pointer.state, 10);
    EXPECT_EQ (pointer.status, 0);
    EXPECT_EQ (bus().snapshot (id).addressPointer, 0x08000000u) << "the pointer did not move";
    EXPECT_EQ (host.getState(), 10);
    EXPECT_EQ (host.dnload (2, { 0x00 }), LIBUSB_ERROR_PIPE) << "no download in dfuERROR";
    EXPECT_EQ (host.abort(), LIBUSB_ERROR_PIPE) << "no abort in dfuERROR";
    EXPECT_EQ (host.getStatus().status, 0) << "the status stays";
    EXPECT_EQ (host.clrStatus(), 0);

    const auto erase = host.commandAndWait (0x41, 0x08000800);
    EXPECT_EQ (erase.state, 10);
    EXPECT_EQ (bus().readMemory (id, 0x08000800, 1), std::vector<uint8_t> { 0x00 }) << "nothing erased";
    EXPECT_EQ (bus().snapshot (id).commands, 0);

    // Sent again after a clear, both are carried out.
    EXPECT_EQ (host.clrStatus(), 0);
    EXPECT_EQ (host.commandAndWait (0x21, 0x08000800).state, 5);
    EXPECT_EQ (host.commandAndWait (0x41, 0x08000800).state, 5);
    EXPECT_EQ (bus().snapshot (id).addressPointer, 0x08000800u);
    EXPECT_EQ (bus().readMemory (id, 0x08000800, 1), std::vector<uint8_t> { 0xFF });
}

TEST_F (Faults, OpenClaimAndAlternateSettingFailWithTheInjectedCode)
{
    struct Case { FaultKind kind; int error; std::string expectedLine; };
    const Case cases[] = {
        { FaultKind::OpenFails, LIBUSB_ERROR_NOT_SUPPORTED, "OPEN -> LIBUSB_ERROR_NOT_SUPPORTED" },
        { FaultKind::OpenFails, LIBUSB_ERROR_ACCESS, "OPEN -> LIBUSB_ERROR_ACCESS" },
        { FaultKind::OpenFails, LIBUSB_ERROR_NO_DEVICE, "OPEN -> LIBUSB_ERROR_NO_DEVICE" },
        { FaultKind::ClaimFails, LIBUSB_ERROR_BUSY, "CLAIM interface=0 -> LIBUSB_ERROR_BUSY" },
        { FaultKind::SetAltFails, LIBUSB_ERROR_IO, "SET_ALT interface=0 alt=0 -> LIBUSB_ERROR_IO" },
    };
    for (const Case& c : cases)
    {
        resetBus();
        const auto id = bus().attach();
        bus().inject (id, fault (c.kind, RequestKind::Any, 1, c.error));
        // Each kind strikes a different step: opening the device, claiming the interface or
        // choosing the alternate setting. The code must come through unchanged, with the failing
        // step last in the transcript.
        EXPECT_EQ (host.open(), c.error) << c.expectedLine;
        EXPECT_EQ (bus().transcript().back(), c.expectedLine);
        // Claim and alternate-setting faults strike with a device handle already open, so the host
        // is closed before it tries again on the same bus.
        host.close();
        EXPECT_EQ (host.open(), 0) << "only the first attempt fails: " << c.expectedLine;
        host.close();
    }
}

TEST_F (Faults, LayoutStringCanBeMadeUnreadable)
{
    const auto id = attachAndOpen();
    bus().inject (id, fault (FaultKind::StringFails, RequestKind::GetDescriptor, 1));
    unsigned char text[128];
    // Reading the serial sends descriptor requests too, but must not use up the fault, which waits
    // for the layout string.
    EXPECT_EQ (libusb_get_string_descriptor_ascii (host.handle, 3, text, sizeof (text)), 12) << "the serial still reads";
    EXPECT_EQ (libusb_get_string_descriptor_ascii (host.handle, 4, text, sizeof (text)), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (libusb_get_string_descriptor_ascii (host.handle, 4, text, sizeof (text)), 39) << "once only";
}

TEST_F (Faults, InitAndDeviceListFailWhenTheBusSaysSo)
{
    bus().attach();
    // Both faults belong to the bus and not to a device, hence kBus. The second strikes the second
    // list call only, which gives 1, -1 (LIBUSB_ERROR_IO) and 1.
    bus().inject (dfusim::SimBus::kBus, fault (FaultKind::InitFails, RequestKind::Any, 1, LIBUSB_ERROR_NO_MEM));
    bus().inject (dfusim::SimBus::kBus, fault (FaultKind::DeviceListFails, RequestKind::Any, 2, LIBUSB_ERROR_IO));
    libusb_context* context = nullptr;
    EXPECT_EQ (libusb_init (&context), LIBUSB_ERROR_NO_MEM);
    ASSERT_EQ (libusb_init (&context), 0);
    libusb_device** list = nullptr;
    std::string results;
    for (int i = 0; i < 3; ++i)
    {
        const auto n = libusb_get_device_list (context, &list);
        results += (i ? " " : "") + std::to_string (n);
        // A failed call hands out no new list, and freeing the previous one again would be a
        // double free.
        if (n >= 0)
            libusb_free_device_list (list, 1);
    }
    EXPECT_EQ (results, "1 -1 1");
    libusb_exit (context);
}

TEST_F (Faults, TimeoutFaultWaitsTheCallersTimeout)
{
    const auto id = attachAndOpen();
    bus().inject (id, fault (FaultKind::RequestFails, RequestKind::GetStatus, 1, LIBUSB_ERROR_TIMEOUT));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (host.getStatus (60).result, LIBUSB_ERROR_TIMEOUT);
    // The bound lies 10 ms under the timeout asked for, which leaves room for coarse timers.
    EXPECT_GE (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (50));
}
