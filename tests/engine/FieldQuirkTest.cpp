// What real STM32 boot loaders do that an ideal one would not: a transfer
// size of 1024, status requests stalled during an erase, dfuDNBUSY answered
// again instead of a held-off reply, error statuses, a device that never
// leaves dfuERROR, and a device that leaves the bus in the middle.

#include "EngineTestSupport.h"

#include "DfuFunctionalDescriptor.h"
#include "FirmwarePayload.h"
#include "VirtualClock.h"

#include <algorithm>
#include <chrono>

using namespace enginetest;
using dfusim::DeviceProfile;
using dfusim::FaultKind;
using dfusim::RequestKind;

namespace
{
// Start address of an STM32's main flash. Sector erases, block addresses and the read-back of
// simulated memory are all counted from here.
constexpr uint32_t flashStart = 0x08000000;
// A stalled control transfer is what libusb reports as LIBUSB_ERROR_PIPE. The text must match the
// simulator's transcript line character for character, because transcripts are compared as
// strings.
const std::string stalledStatus = "GETSTATUS wIndex=0 len=6 -> LIBUSB_ERROR_PIPE";

// The body is empty because the simulated bus, `bus`, comes from SimBusTest; the class gives these
// tests a suite name of their own.
class FieldQuirks : public SimBusTest
{
};

// How one profile's boot loader answers the status requests of an operation.
struct StatusAnswers
{
    bool stallsDuringErase = false; // one stalled request per erase (L4)
    bool busyAgain = false;         // one extra dfuDNBUSY per command and block (F7)
};

// Appends the status requests that follow one command or block, in wire order. With no quirk that
// is dfuDNBUSY and then dfuDNLOAD_IDLE. A stalling erase gives dfuDNBUSY, the stalled line,
// dfuDNLOAD_IDLE; a busy-again device gives dfuDNBUSY twice before dfuDNLOAD_IDLE.
void operationStatus (Expected& e, bool erase, StatusAnswers answers)
{
    e.status (DfuState::dfuDNBUSY);
    // The stall comes after the first dfuDNBUSY, since the device is only erasing once that reply
    // has been given. Address commands and blocks pass erase as false and so never get this line.
    if (erase && answers.stallsDuringErase)
        e.line (stalledStatus);
    if (answers.busyAgain)
        e.status (DfuState::dfuDNBUSY);
    e.status (DfuState::dfuDNLOAD_IDLE);
}

// Both DfuSe commands used here have the same shape, a code byte and a four-byte address, and go
// out as block 0. Code 0x41 erases a sector and 0x21 sets the address pointer.
void command (Expected& e, uint8_t code, uint32_t address, StatusAnswers answers)
{
    // The address goes low byte first, and each uint8_t conversion keeps just the lowest eight
    // bits of the shifted value. Erasing 0x08002000 therefore gives 41 00 20 00 08.
    const uint8_t bytes[5] = { code, uint8_t (address), uint8_t (address >> 8), uint8_t (address >> 16),
                               uint8_t (address >> 24) };
    e.dnload (0, bytes, 5);
    // Only the erase code may bring the stalled status line; setting the address, 0x21, is
    // answered without it even on the L4 profile.
    operationStatus (e, code == 0x41, answers);
}

// A whole update of the shipped image: `erases` sectors of `sectorSize`, then
// blocks of `blockLength`, each read back.
Expected wholeUpdate (const std::string& layout, uint32_t sectorSize, int erases, uint32_t blockLength,
                      StatusAnswers answers)
{
    Expected e;
    e.initialise (4, layout);
    // All sectors are erased before the first block is written, so erases and blocks do not
    // alternate in the transcript. On the F7 profile the three erases go to 0x08000000, 0x08008000
    // and 0x08010000.
    for (int k = 0; k < erases; ++k)
        command (e, 0x41, flashStart + uint32_t (k) * sectorSize, answers);
    for (uint32_t offset = 0; offset < 71868; offset += blockLength)
    {
        // The last block is cut to what is left of the image. With blocks of 2048 the 36th starts
        // at offset 71680 and is 188 bytes long.
        const uint32_t length = std::min (blockLength, 71868 - offset);
        // The pointer is set anew for every block, and the data then goes out as block 2, which
        // DfuSe places exactly at the pointer. Block numbers therefore never have to be multiplied
        // by the transfer size.
        command (e, 0x21, flashStart + offset, answers);
        e.dnload (2, firmwareImage + offset, length);
        operationStatus (e, false, answers);
        // After a download the device is in dfuDNLOAD-IDLE, where an upload is not accepted, so an
        // abort takes it to dfuIDLE first. The upload leaves it in dfuUPLOAD-IDLE, and the second
        // abort makes it ready for the next command.
        e.abort()
            .line ("UPLOAD wValue=2 wIndex=0 len=" + std::to_string (length) + " -> " + std::to_string (length)
                   + " data=" + hexData (firmwareImage + offset, length))
            .abort();
    }
    return e;
}

bool flashHoldsTheImage (dfusim::SimBus& bus, dfusim::DeviceId id)
{
    const auto flash = bus.readMemory (id, flashStart, 71868);
    // The size is compared first because std::equal walks the length of `flash`: a short or empty
    // read would otherwise count as a match, and a longer one would run past the end of the image.
    return flash.size() == 71868 && std::equal (flash.begin(), flash.end(), firmwareImage);
}

size_t countStartingWith (const std::vector<std::string>& lines, const std::string& prefix)
{
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix without scanning the rest of a long data line.
    return size_t (std::count_if (lines.begin(), lines.end(), [&] (const std::string& l) { return l.rfind (prefix, 0) == 0; }));
}

// Reports 25 ms with every dfuDNBUSY, whatever the time scale.
DeviceProfile polling25ms()
{
    auto profile = DeviceProfile::defaults();
    profile.pollTimeoutMs = 25;
    profile.scalePollTimeout = false;
    return profile;
}

// Takes the fault by value, so the caller's copy keeps its own settings. The default error is a
// stall; passing another libusb code makes the request fail in a way the engine must not ask
// again.
dfusim::Fault repeated (dfusim::Fault f, int times, int error = LIBUSB_ERROR_PIPE)
{
    f.repeat = times;
    f.error = error;
    return f;
}
} // namespace

// ------------------------------------------------------------ whole updates

TEST_F (FieldQuirks, EachQuirkProfileIsUpdatedWithTheRequestsItNeedsAndEndsHoldingExactlyTheImage)
{
    struct Case
    {
        const char* name;
        DeviceProfile profile;
        uint32_t sectorSize;
        // Sector size times erases has to cover the 71868 bytes of the image with as few sectors
        // as possible. Two 32 KB sectors hold 65536 bytes, which is too few, so the F7 case needs
        // three; 2 KB pages need 36.
        int erases;
        uint32_t blockLength;
        StatusAnswers answers;
    };
    const Case cases[] = {
        // wTransferSize 1024: blocks of 1024 on 2 KB pages; a longer one would stall.
        { "G4, 1024-byte transfers", DeviceProfile::g4(), 2048, 36, 1024, {} },
        // A stalled status request during each erase is asked again.
        { "L4, status stalled while erasing", DeviceProfile::l4 (true), 2048, 36, 2048, { true, false } },
        // dfuDNBUSY again instead of a held-off reply.
        { "F7, busy again", DeviceProfile::f7 (true), 32768, 3, 2048, { false, true } },
        // 128 KB sectors and wTransferSize 1024.
        { "H7, 1024-byte transfers", DeviceProfile::h7(), 131072, 1, 1024, {} },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The bus is emptied for every case, which is why findDevice is expected to report exactly
        // one device each time round the loop.
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach (c.profile);

        // A new updater for each case keeps the transfer size and message of the previous profile
        // from carrying over.
        STM32USBUpdater updater;
        ASSERT_EQ (updater.findDevice(), 1);
        EXPECT_EQ (updater.transferSize, c.profile.transferSize) << "read when the interface is chosen";
        const UpdateRun run = runUpdate (updater);

        EXPECT_EQ (run.end, UpdatePhase::Complete) << updater.message;
        // The complete transcript is compared, so an extra, absent or reordered request fails the
        // case even when the flash ends up correct.
        expectTranscript (bus.transcript (id),
                          wholeUpdate (c.profile.altSettings[0].layout, c.sectorSize, c.erases, c.blockLength, c.answers).lines);
        EXPECT_TRUE (flashHoldsTheImage (bus, id));
    }
}

TEST_F (FieldQuirks, ABlockIsNoLongerThanTheTransferSizeTheDeviceAnnounces)
{
    struct Case
    {
        uint16_t transferSize;
        size_t blocks;     // of the shipped image
        size_t longest;    // the longest data block on the wire
    };
    // All but the last row follow from dividing 71868 by the block length and rounding up. 70
    // blocks of 1024 reach 71680 and one of 188 finishes, making 71; 140 blocks of 512 reach the
    // same offset, making 141.
    const Case cases[] = {
        { 2048, 36, 2048 },
        { 1024, 71, 1024 },
        { 512, 141, 512 },
        { 4096, 36, 2048 }, // more than the engine's own limit changes nothing
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.transferSize);
        bus.reset();
        bus.setTimeScale (0.0);
        auto profile = DeviceProfile::defaults();
        profile.transferSize = c.transferSize;
        const auto id = bus.attach (profile);

        STM32USBUpdater updater;
        updater.findDevice();
        EXPECT_EQ (runUpdate (updater).end, UpdatePhase::Complete) << updater.message;

        size_t blocks = 0, longest = 0;
        // Data blocks are told from commands by their block number, 2 against 0. The space that
        // ends the prefix keeps numbers such as 20 from matching.
        for (const std::string& line : bus.transcript (id))
            if (line.rfind ("DNLOAD wValue=2 ", 0) == 0)
            {
                ++blocks;
                // The digits begin four characters after the start of "len=", and std::stoul stops
                // at the space behind them, so the data that follows on the line is not read as
                // part of the number.
                longest = std::max (longest, size_t (std::stoul (line.substr (line.find ("len=") + 4))));
            }
        EXPECT_EQ (blocks, c.blocks);
        EXPECT_EQ (longest, c.longest);
        EXPECT_TRUE (flashHoldsTheImage (bus, id));
    }
}

// ------------------------------------------------------------ the functional descriptor

TEST (DfuFunctionalDescriptor, TheTransferSizeIsFoundAmongTheClassSpecificDescriptors)
{
    struct Case
    {
        const char* name;
        std::vector<unsigned char> bytes;
        // Zero means that no usable size was found. The engine then works with 2048, as the test
        // of announced sizes further down shows.
        uint16_t transferSize;
    };
    const Case cases[] = {
        { "DFU 1.1, alone",
          { 0x09, 0x21,  // bLength, DFU functional
            0x0B,        // bmAttributes
            0xFF, 0x00,  // wDetachTimeOut 255
            0x00, 0x04,  // wTransferSize 1024
            0x1A, 0x01 }, // bcdDFUVersion 1.1a
          1024 },
        { "DFU 1.0, seven bytes", { 0x07, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08 }, 2048 },
        { "after another class-specific descriptor",
          { 0x05, 0x24, 0x00, 0x10, 0x01,                          // some other descriptor, 5 bytes
            0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x02, 0x1A, 0x01 }, // DFU functional, 512
          512 },
        { "none there", { 0x05, 0x24, 0x00, 0x10, 0x01 }, 0 },
        { "cut short", { 0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00 }, 0 },
        { "too short to hold the size", { 0x05, 0x21, 0x0B, 0xFF, 0x00 }, 0 },
        { "a zero length never ends the walk in a loop", { 0x00, 0x21, 0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x04 }, 0 },
        { "empty", {}, 0 },
    };
    // The length is passed along with the bytes, so the walk can tell a truncated descriptor from
    // a whole one. The size sits in bytes 5 and 6, low byte first: 00 04 is 0x0400, or 1024.
    for (const Case& c : cases)
        EXPECT_EQ (DfuFunctionalDescriptor::transferSizeIn (c.bytes.data(), int (c.bytes.size())), c.transferSize)
            << c.name;
    // A null pointer must yield 0 even when the length passed with it claims nine bytes; the empty
    // row above covers a length of zero.
    EXPECT_EQ (DfuFunctionalDescriptor::transferSizeIn (nullptr, 9), 0);
}

// ------------------------------------------------------------ stalled status requests

TEST_F (FieldQuirks, AStalledStatusRequestOfABusyDeviceIsAskedAgainUpToThreeTimesInARow)
{
    struct Case
    {
        const char* name;
        UpdatePhase phase;
        // Counted from the moment the fault is injected, which is when the phase begins. In
        // programming, requests 1 and 2 belong to the address command and 3 and 4 to the first
        // block.
        int statusRequest; // which status request of the phase is stalled (1-based)
        // Three is the most the engine puts up with: the first request and two repeats stall and
        // the third repeat gets the reply. A fourth stall in a row uses up the last repeat and
        // fails the step.
        int stalls;
        int error;
        UpdatePhase end;
        const char* message;
    };
    const auto E = UpdatePhase::Erasing, P = UpdatePhase::Programming, C = UpdatePhase::Complete,
               F = UpdatePhase::Failed;
    // A placeholder for rows that succeed; the message is compared only when the update is
    // expected to fail.
    const char* const ok = "";
    const Case cases[] = {
        // The second status request of an erase is the one after dfuDNBUSY.
        { "erase, three stalls", E, 2, 3, LIBUSB_ERROR_PIPE, C, ok },
        { "erase, four stalls", E, 2, 4, LIBUSB_ERROR_PIPE, F, "Guru meditation 0x300." },
        { "erase, the very first status stalled", E, 1, 1, LIBUSB_ERROR_PIPE, C, ok },
        { "erase, another failure is not asked again", E, 2, 1, LIBUSB_ERROR_IO, F, "Guru meditation 0x300." },
        { "set address, three stalls", P, 2, 3, LIBUSB_ERROR_PIPE, C, ok },
        { "set address, four stalls", P, 2, 4, LIBUSB_ERROR_PIPE, F, "Guru meditation 0x410." },
        // Requests 3 and 4 of programming are the first block's.
        { "block, three stalls", P, 4, 3, LIBUSB_ERROR_PIPE, C, ok },
        { "block, four stalls", P, 4, 4, LIBUSB_ERROR_PIPE, F, "Guru meditation 0x400." },
        { "block, gone", P, 4, 1, LIBUSB_ERROR_NO_DEVICE, F, "Guru meditation 0x400." },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach (polling25ms());

        STM32USBUpdater updater;
        VirtualClock clock;
        // With the virtual clock the engine's 25 ms waits pass without real time going by, and the
        // waits can be measured afterwards.
        updater.clock = &clock;
        updater.findDevice();
        // The fault is injected from the phase callback and not before the run, because status
        // requests of earlier phases would otherwise be counted and the fault would strike in the
        // wrong place.
        const UpdateRun run = runUpdate (updater, [&] (UpdatePhase phase) {
            if (phase == c.phase)
                bus.inject (id, repeated (fault (FaultKind::RequestFails, RequestKind::GetStatus, c.statusRequest),
                                          c.stalls, c.error));
        });

        EXPECT_EQ (run.end, c.end) << updater.message;
        // A completed run must also have written the right bytes, since a repeated status request
        // could hide a block that was never programmed. A failed run is judged by its phase and
        // message instead.
        if (c.end == UpdatePhase::Complete)
            EXPECT_TRUE (flashHoldsTheImage (bus, id));
        else
        {
            EXPECT_EQ (run.failedIn(), c.phase);
            EXPECT_EQ (updater.message, juce::String (c.message));
        }
    }
}

TEST_F (FieldQuirks, AfterAStalledStatusRequestTheEngineWaitsTheDevicesLastPollTimeOut)
{
    const auto id = bus.attach (polling25ms());

    STM32USBUpdater updater;
    VirtualClock clock;
    updater.clock = &clock;
    updater.findDevice();
    // An image of 2048 bytes takes one page erase and one block, so the run has few waits besides
    // those after the stalls.
    updater.imageSize = 2048;
    const UpdateRun run = runUpdate (updater, [&] (UpdatePhase phase) {
        if (phase == UpdatePhase::Erasing)
        {
            // The first status reply of the erase is dfuDNBUSY with 25 ms; the second and third
            // requests are the stalled ones, so the engine has a known time-out to fall back on.
            bus.inject (id, repeated (fault (FaultKind::RequestFails, RequestKind::GetStatus, 2), 2));
            clock.total = 0;
        }
        if (phase == UpdatePhase::Programming)
            clock.sleeps = 0;
    });
    ASSERT_EQ (run.end, UpdatePhase::Complete);
    // Two stalls, each followed by the 25 ms of the dfuDNBUSY reply before them
    // (not the 1000 ms that stand in for a missing reply).
    EXPECT_EQ (clock.longest, 25);
}

// ------------------------------------------------------------ errors, wedges, unplugging

TEST_F (FieldQuirks, AnErrorStatusAWedgedDeviceOrAnUnplugEndsTheUpdateAtOnceWithTheStepsText)
{
    struct Case
    {
        const char* name;
        DeviceProfile profile;
        // The phase at whose start the faults are injected. Rows whose profile alone causes the
        // failure leave the fault list empty.
        UpdatePhase injectAt;
        std::vector<dfusim::Fault> faults;
        const char* message;
        UpdatePhase failedIn;
        // Only the start is compared, so a row can stop before bytes it does not want to spell
        // out, as the unplugged block does after "data=".
        std::string lastRequest; // the start of the last line of the transcript
    };
    const auto I = UpdatePhase::Initialising, E = UpdatePhase::Erasing, P = UpdatePhase::Programming;
    const auto defaults = DeviceProfile::defaults();
    // Builds a fault that makes the chosen request end in dfuERROR with the given status. The
    // occurrence picks which request of that kind is hit, counted from the start of the phase: 4
    // with Command is the fourth erase.
    const auto errorStatus = [] (RequestKind kind, dfusim::DfuStatus status, int occurrence = 1) {
        auto f = fault (FaultKind::ErrorStatus, kind, occurrence);
        f.status = status;
        return f;
    };
    // A DFU status reply has six bytes: status, three of poll time-out, state and a string index.
    // Three bytes end before the state, so the engine cannot tell what the device is doing and
    // must fail the step.
    const auto shortStatus = [] (int occurrence) {
        auto f = fault (FaultKind::ShortStatus, RequestKind::GetStatus, occurrence);
        f.length = 3;
        return f;
    };
    auto hoursOfPolling = defaults;
    // The poll time-out is a three-byte field, so this is the largest value a device can announce.
    hoursOfPolling.pollTimeoutMs = 0xFFFFFF; // about 4.7 hours
    hoursOfPolling.scalePollTimeout = false;
    auto busyFromTheStart = hoursOfPolling;
    // The device is already busy before any command, so the hours-long poll time-out is met in
    // Initialising and not in the erase phase.
    busyFromTheStart.initialState = DfuState::dfuDNBUSY;
    // The common start of a six-byte status reply. Rows append the status number, poll time-out
    // and state, and the busy rows use it too, with status 0.
    const std::string errorReply = "GETSTATUS wIndex=0 len=6 -> 6 [status=";

    // Occurrence numbers and addresses belong together. The fifth erase is at four pages of 2048,
    // 0x08002000, hence 41 00 20 00 08; the seventh is at six pages, 0x08003000, hence 41 00 30 00
    // 08.
    const Case cases[] = {
        // Read protection: the first erase is refused with errVENDOR.
        { "read-protected", DeviceProfile::readProtectedF0(), E, {}, "Guru meditation 0x300.", E,
          errorReply + "11 poll=0 state=10(dfuERROR)]" },
        { "erase refused", defaults, E, { errorStatus (RequestKind::Command, dfusim::DfuStatus::errERASE, 4) },
          "Guru meditation 0x300.", E, errorReply + "4 poll=0 state=10(dfuERROR)]" },
        { "address outside the memory", defaults, P, { errorStatus (RequestKind::Command, dfusim::DfuStatus::errTARGET, 3) },
          "Guru meditation 0x410.", P, errorReply + "1 poll=0 state=10(dfuERROR)]" },
        { "short status reply while erasing", defaults, E, { shortStatus (2) }, "Guru meditation 0x300.", E,
          "GETSTATUS wIndex=0 len=6 -> 3" },
        { "short status reply while setting the address", defaults, P, { shortStatus (2) }, "Guru meditation 0x410.", P,
          "GETSTATUS wIndex=0 len=6 -> 3" },
        // Stays in dfuERROR however often it is cleared.
        { "wedged from the start", DeviceProfile::wedged(), I, {}, "Guru meditation 0x223.", I,
          errorReply + "14 poll=0 state=10(dfuERROR)]" },
        { "wedged at an erase", defaults, E, { fault (FaultKind::Wedge, RequestKind::Command, 5) }, "Guru meditation 0x300.", E,
          "DNLOAD wValue=0 wIndex=0 len=5 data=41 00 20 00 08 -> LIBUSB_ERROR_PIPE" },
        { "wedged at a status request of a block", defaults, P, { fault (FaultKind::Wedge, RequestKind::GetStatus, 4) },
          "Guru meditation 0x400.", P, errorReply + "3 poll=0 state=10(dfuERROR)]" },
        // Busy for ever, announcing a poll time-out of hours.
        { "busy with a poll time-out of hours", hoursOfPolling, E, { fault (FaultKind::StaysBusy, RequestKind::Command) },
          "Guru meditation 0x300.", E, errorReply + "0 poll=16777215 state=4(dfuDNBUSY)]" },
        { "busy from the start with a poll time-out of hours", busyFromTheStart, I, {}, "Guru meditation 0x224.", I,
          errorReply + "0 poll=16777215 state=4(dfuDNBUSY)]" },
        // The cable pulled at each kind of request.
        { "unplugged at the first status request", defaults, I, { fault (FaultKind::Unplug, RequestKind::GetStatus) },
          "Guru meditation 0x220.", I, "GETSTATUS wIndex=0 len=6 -> LIBUSB_ERROR_NO_DEVICE" },
        { "unplugged at an erase", defaults, E, { fault (FaultKind::Unplug, RequestKind::Command, 7) },
          "Guru meditation 0x300.", E, "DNLOAD wValue=0 wIndex=0 len=5 data=41 00 30 00 08 -> LIBUSB_ERROR_NO_DEVICE" },
        { "unplugged at an erase's status", defaults, E, { fault (FaultKind::Unplug, RequestKind::GetStatus, 2) },
          "Guru meditation 0x300.", E, "GETSTATUS wIndex=0 len=6 -> LIBUSB_ERROR_NO_DEVICE" },
        { "unplugged at a block", defaults, P, { fault (FaultKind::Unplug, RequestKind::Block, 9) }, "Guru meditation 0x420.", P,
          "DNLOAD wValue=2 wIndex=0 len=2048 data=" },
        { "unplugged at a read-back", defaults, P, { fault (FaultKind::Unplug, RequestKind::Upload, 2) },
          "Guru meditation 0x430.", P, "UPLOAD wValue=2 wIndex=0 len=2048 -> LIBUSB_ERROR_NO_DEVICE" },
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach (c.profile);

        STM32USBUpdater updater;
        VirtualClock clock;
        updater.clock = &clock;
        ASSERT_EQ (updater.findDevice(), 1);
        // Real time is measured next to the virtual clock: the engine's own waits do not show
        // here, but a transfer that really blocks would.
        const auto started = std::chrono::steady_clock::now();
        const UpdateRun run = runUpdate (updater, [&] (UpdatePhase phase) {
            if (phase == c.injectAt)
                for (const auto& f : c.faults)
                    bus.inject (id, f);
        });
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_EQ (run.end, UpdatePhase::Failed);
        EXPECT_EQ (int (run.failedIn()), int (c.failedIn));
        EXPECT_EQ (updater.message, juce::String (c.message));
        const auto lines = bus.transcript (id);
        // An assertion and not an expectation, because calling back() on an empty vector in the
        // next line would be undefined.
        ASSERT_FALSE (lines.empty());
        EXPECT_EQ (lines.back().substr (0, c.lastRequest.size()), c.lastRequest) << "the request the engine stopped after";
        EXPECT_EQ (requestAfterErrorStatus (lines), "") << "nothing but status and recovery requests after an error";
        // Most rows wait little. The rows that announce 16777215 ms are the ones that matter here:
        // the engine has to give up without sleeping for that long.
        EXPECT_LE (clock.longest, updater.busyLimitMs) << "no single wait longer than the busy bound";
        EXPECT_LE (clock.now, 2 * updater.busyLimitMs) << "waited in all, in ms";
        EXPECT_LT (took, std::chrono::seconds (10)) << "nothing waited for a transfer time-out";
    }
}

TEST_F (FieldQuirks, AWedgedDeviceIsClearedTenTimesAndThenGivenUp)
{
    const auto id = bus.attach (DeviceProfile::wedged());
    STM32USBUpdater updater;
    updater.findDevice();
    const UpdateRun run = runUpdate (updater);

    EXPECT_EQ (run.end, UpdatePhase::Failed);
    EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x223."));
    const auto lines = bus.transcript (id);
    EXPECT_EQ (countStartingWith (lines, "CLRSTATUS"), size_t (STM32USBUpdater::maxRecoveries));
    // One more status request than recoveries: the first reply shows the error, and each
    // clear-status is followed by another request to see whether it helped.
    EXPECT_EQ (countStartingWith (lines, "GETSTATUS"), size_t (STM32USBUpdater::maxRecoveries + 1));
    // With ten recoveries that makes one call to open the device and eleven for the status
    // requests, twelve in all.
    EXPECT_EQ (run.callsIn (UpdatePhase::Initialising), size_t (STM32USBUpdater::maxRecoveries + 2)) << "open, then one per status";
}

namespace
{
// A device that reports the same state after every abort and clear-status,
// with the poll time-out a test chooses: the engine's recovery requests never
// take effect.
class UnrecoverableDevice : public STM32USBUpdater
{
public:
    UnrecoverableDevice (int32_t state, int32_t poll, int32_t status = 0, int clearResult = 0)
        : reportedState (state), reportedPoll (poll), reportedStatus (status), clearStatusResult (clearResult)
    {
        // Step 0 opens the device, which does not exist here, so the sequence starts directly at
        // the status requests.
        initStep = 1;
    }

    int dfuGetStatus() override
    {
        ++statusRequests;
        dfuStatus = reportedStatus;
        dfuState = reportedState;
        pollTimeout = reportedPoll;
        // The status is also the result, and a result that is not negative counts as a reply. A
        // status of 10 is therefore an error reported by the device and not a failed transfer.
        return reportedStatus;
    }
    int dfuAbort() override { return ++aborts, 0; }
    // The request is counted even when clearStatusResult makes it fail, so stalled clear-status
    // requests use up recoveries like any others.
    int dfuClearStatus() override { return ++clears, clearStatusResult; }

    int32_t reportedState, reportedPoll, reportedStatus;
    int clearStatusResult;
    int statusRequests = 0, aborts = 0, clears = 0;
};
} // namespace

TEST (Initialising, EndsAtOnceWithTheTextOfTheRecoveryThatNeverTookEffectAfterTenRecoveriesOrTheBusyBound)
{
    struct Case
    {
        const char* name;
        int32_t state;
        int32_t poll;
        // Aborts and clear-status requests together. With 6000 ms after each, five recoveries fill
        // the 30000 ms bound exactly and a sixth would pass it; with 100 ms, ten take just 1000 ms
        // and the count is what ends it.
        int recoveries;
        const char* message;
        int32_t status = 0;
        int clearResult = 0;
    };
    const Case cases[] = {
        { "aborts in dfuDNLOAD-IDLE", 5, 0, 10, "Guru meditation 0x222." },
        { "aborts in dfuUPLOAD-IDLE", 9, 0, 10, "Guru meditation 0x222." },
        { "clear-status requests in dfuERROR", 10, 0, 10, "Guru meditation 0x223." },
        { "clear-status requests in dfuERROR, 100 ms after each", 10, 100, 10, "Guru meditation 0x223." },
        // dfuIDLE with an error status, every clear-status stalled.
        { "stalled clear-status requests in dfuIDLE", 2, 0, 10, "Guru meditation 0x223.", 10, LIBUSB_ERROR_PIPE },
        // 6 s after each reply: the 30 s bound comes before the tenth recovery.
        { "slow aborts", 5, 6000, 5, "Guru meditation 0x222." },
        // A poll time-out of hours reaches past the bound: the device would
        // have to be asked early, so the recovery is not begun.
        { "hours after each clear-status", 10, 0xFFFFFF, 0, "Guru meditation 0x223." },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        UnrecoverableDevice device (c.state, c.poll, c.status, c.clearResult);
        VirtualClock clock;
        device.clock = &clock;
        double progress = 0.33;
        UpdatePhase phase = UpdatePhase::Initialising;
        int calls = 0;
        int64_t lastCallMs = 0;
        // The cap turns a step that never finishes into a failed expectation instead of a hanging
        // test. The longest case needs eleven calls, ten recoveries and the one that gives up.
        while (phase == UpdatePhase::Initialising && calls < 100)
        {
            const int64_t before = clock.now;
            phase = device.stepInitialise (progress);
            // Overwritten on every pass, so after the loop it holds the virtual time spent in the
            // call that returned Failed.
            lastCallMs = clock.now - before;
            ++calls;
        }
        EXPECT_EQ (phase, UpdatePhase::Failed);
        EXPECT_EQ (device.message, juce::String (c.message));
        EXPECT_EQ (device.aborts + device.clears, c.recoveries);
        EXPECT_EQ (device.initStep, 1);
        EXPECT_LE (clock.longest, device.busyLimitMs);
        EXPECT_EQ (lastCallMs, 0) << "the call that gives up waits for nothing";
        // For the slow aborts this is 5 times 6000, or 30000 ms; with hours of poll time-out there
        // are no recoveries, so the clock must still stand at 0.
        EXPECT_EQ (clock.now, int64_t (c.recoveries) * c.poll) << "one poll time-out after each recovery";
        EXPECT_LE (clock.now, 2 * device.busyLimitMs);
    }
}

// ------------------------------------------------------------ small transfer sizes

TEST_F (FieldQuirks, AnyTransferSizeAboveZeroIsHonouredAndZeroCountsAsAbsent)
{
    // What the functional descriptor announces, and what the engine takes from it.
    const std::pair<uint16_t, uint16_t> announced[] = { { 0, 2048 }, { 1, 1 },       { 32, 32 },    { 63, 63 },
                                                        { 64, 64 },  { 1024, 1024 }, { 4096, 4096 } };
    for (const auto& [announcedSize, used] : announced)
    {
        SCOPED_TRACE (announcedSize);
        bus.reset();
        auto profile = DeviceProfile::defaults();
        profile.transferSize = announcedSize;
        bus.attach (profile);
        STM32USBUpdater updater;
        ASSERT_EQ (updater.findDevice(), 1);
        // The field keeps 4096 as announced. The engine's limit of 2048 is applied to the blocks
        // it sends, not to this value.
        EXPECT_EQ (updater.transferSize, used);
    }

    // A device that stalls any longer transfer is written in blocks of its
    // size, each read back with the same length; the image is cut short
    // because small blocks are slow. A size below a command's five bytes
    // takes no command at all: the first erase is stalled.
    struct Case
    {
        uint16_t transferSize;
        uint32_t imageSize;
        UpdatePhase end;
    };
    // 300 bytes in blocks of 32 make ten blocks, the last of 12; 23 bytes in blocks of 5 make
    // five, the last of 3. A size of 5 is the smallest that still lets a whole command through.
    const Case cases[] = {
        { 32, 300, UpdatePhase::Complete },
        { 5, 23, UpdatePhase::Complete },
        { 1, 23, UpdatePhase::Failed },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.transferSize);
        bus.reset();
        bus.setTimeScale (0.0);
        auto profile = DeviceProfile::defaults();
        profile.transferSize = c.transferSize;
        const auto id = bus.attach (profile);
        STM32USBUpdater updater;
        updater.imageSize = c.imageSize;
        updater.findDevice();
        EXPECT_EQ (runUpdate (updater).end, c.end) << updater.message;

        Expected e;
        e.initialise (4, profile.altSettings[0].layout);
        if (c.end == UpdatePhase::Complete)
        {
            // Both images that complete are shorter than one 2048-byte page, so a single erase
            // covers them.
            e.erase (flashStart);
            // The template argument on std::min is needed because the transfer size is 16 bits
            // wide and the remainder 32, which would leave the type ambiguous.
            for (uint32_t offset = 0; offset < c.imageSize; offset += c.transferSize)
                e.block (flashStart + offset, firmwareImage + offset, std::min<uint32_t> (c.transferSize, c.imageSize - offset));
            // The whole erased page is read, not just the image, so that the bytes behind the
            // image can be checked as well. For 300 bytes that leaves 1748, each expected to hold
            // the erased value 0xFF.
            const auto flash = bus.readMemory (id, flashStart, 2048);
            EXPECT_TRUE (std::equal (firmwareImage, firmwareImage + c.imageSize, flash.begin()));
            EXPECT_EQ (std::vector<uint8_t> (flash.begin() + c.imageSize, flash.end()),
                       std::vector<uint8_t> (2048 - c.imageSize, 0xFF)) << "nothing past the image";
        }
        else
        {
            EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x300."));
            // The transcript must end here: a stalled command is not repeated and no status
            // request follows, unlike a stalled status request of a busy device.
            e.line ("DNLOAD wValue=0 wIndex=0 len=5 data=41 00 00 00 08 -> LIBUSB_ERROR_PIPE");
        }
        expectTranscript (bus.transcript (id), e.lines);
    }

    // A size of 0 left in the field still sends whole blocks, never empty ones.
    bus.reset();
    bus.setTimeScale (0.0);
    const auto id = bus.attach();
    STM32USBUpdater updater;
    updater.findDevice();
    // Set after findDevice, which fills the field from the descriptor and would overwrite an
    // earlier value.
    updater.transferSize = 0;
    EXPECT_EQ (runUpdate (updater).end, UpdatePhase::Complete) << updater.message;
    const auto lines = bus.transcript (id);
    // 35 blocks of 2048 make 71680 bytes and the 188 left make one more. The count of all data
    // blocks below, 36, rules out blocks of any other length.
    EXPECT_EQ (countStartingWith (lines, "DNLOAD wValue=2 wIndex=0 len=2048 "), 35u);
    EXPECT_EQ (countStartingWith (lines, "DNLOAD wValue=2 wIndex=0 len=188 "), 1u);
    EXPECT_EQ (countStartingWith (lines, "DNLOAD wValue=2 "), 36u);
    EXPECT_TRUE (flashHoldsTheImage (bus, id));
}

// ------------------------------------------------------------ the poll time-out is always waited

namespace
{
// Notes when each request goes out on the virtual clock and when each status
// reply came with which poll time-out, and counts every request that came
// sooner after a reply than the poll time-out that reply asked for.
class PollTimeOutWatch : public STM32USBUpdater
{
public:
    // The watch and the engine share one clock: the engine sleeps on it through the inherited
    // pointer, and the watch reads the time through its reference. The clock must outlive this
    // object.
    explicit PollTimeOutWatch (VirtualClock& c) : virtualClock (c) { clock = &c; }

    int dfuDownload (const unsigned char* d, uint16_t length, uint16_t block) override
    {
        // The time is checked before the request is passed on, so it is the moment of sending that
        // counts. The other overrides keep the same order.
        return sent(), STM32USBUpdater::dfuDownload (d, length, block);
    }
    int dfuUpload (unsigned char* d, uint16_t length, uint16_t block) override
    {
        return sent(), STM32USBUpdater::dfuUpload (d, length, block);
    }
    int dfuClearStatus() override { return sent(), STM32USBUpdater::dfuClearStatus(); }
    int dfuAbort() override { return sent(), STM32USBUpdater::dfuAbort(); }
    int dfuGetStatus() override
    {
        sent();
        const int result = STM32USBUpdater::dfuGetStatus();
        // Only a real reply replaces the stored time and poll time-out. After a stalled request
        // the earlier reply stays in force, and the next request is still measured from it.
        if (result >= 0)
        {
            lastReplyMs = virtualClock.now;
            lastPollTimeoutMs = pollTimeout;
        }
        return result;
    }

    int early = 0;
    std::string firstEarly;

private:
    void sent()
    {
        const int64_t sinceReply = virtualClock.now - lastReplyMs;
        // Asking for 10 ms at 40 makes a request at 45 early and one at 50 punctual. The counter
        // goes up only when both earlier conditions hold, and the text is kept from the first
        // offence. Before any reply lastReplyMs is -1 and nothing is counted.
        if (lastReplyMs >= 0 && sinceReply < lastPollTimeoutMs && early++ == 0)
            firstEarly = std::to_string (sinceReply) + " ms after a reply asking for " + std::to_string (lastPollTimeoutMs);
    }

    VirtualClock& virtualClock;
    int64_t lastReplyMs = -1;
    int64_t lastPollTimeoutMs = 0;
};
} // namespace

TEST_F (FieldQuirks, NoRequestComesSoonerAfterAStatusReplyThanThePollTimeOutItAskedFor)
{
    struct Case
    {
        const char* name;
        uint32_t poll;       // reported with every dfuDNBUSY
        // Shortened to 95 ms in most rows. With a poll time-out of 10 ms, nine waits reach 90 and
        // a tenth would end at 100, so the engine must give up without sending a request early.
        int busyLimitMs;
        UpdatePhase injectAt;
        std::vector<dfusim::Fault> faults;
        const char* message;
    };
    const auto E = UpdatePhase::Erasing, P = UpdatePhase::Programming;
    const auto staysBusy = [] (RequestKind kind) { return fault (FaultKind::StaysBusy, kind); };
    // Three stalls in a row are still tolerated, so combined with a device that stays busy the
    // update has to fail by the time bound and not by the stall count.
    const auto stalled = repeated (fault (FaultKind::RequestFails, RequestKind::GetStatus, 2), 3);
    const Case cases[] = {
        // 95 ms is no multiple of 10: the last wait does not fit the bound.
        { "an erase that never ends", 10, 95, E, { staysBusy (RequestKind::Command) }, "Guru meditation 0x300." },
        { "an erase that never ends, the whole 30 s", 7, 30000, E, { staysBusy (RequestKind::Command) },
          "Guru meditation 0x300." },
        { "a pointer never set", 10, 95, P, { staysBusy (RequestKind::Command) }, "Guru meditation 0x410." },
        { "a block never written", 10, 95, P, { staysBusy (RequestKind::Block) }, "Guru meditation 0x400." },
        { "stalled status requests of an erase that never ends", 25, 95, E,
          { staysBusy (RequestKind::Command), stalled }, "Guru meditation 0x300." },
        { "a poll time-out of hours", 0xFFFFFF, 30000, E, { staysBusy (RequestKind::Command) }, "Guru meditation 0x300." },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        bus.reset();
        bus.setTimeScale (0.0);
        auto profile = DeviceProfile::defaults();
        profile.pollTimeoutMs = c.poll;
        profile.scalePollTimeout = false;
        const auto id = bus.attach (profile);

        VirtualClock clock;
        // The clock is declared before the updater and so destroyed after it, which keeps the
        // updater's reference and pointer to it valid.
        PollTimeOutWatch updater (clock);
        updater.busyLimitMs = c.busyLimitMs;
        updater.imageSize = 4096;
        updater.findDevice();
        int64_t enteredAt = 0;
        const UpdateRun run = runUpdate (updater, [&] (UpdatePhase phase) {
            if (phase != c.injectAt)
                return;
            for (const auto& f : c.faults)
                bus.inject (id, f);
            // Taken when the phase under test begins, so that in the programming rows the waits of
            // the preceding erases are not charged against the bound.
            enteredAt = clock.now;
        });

        EXPECT_EQ (run.end, UpdatePhase::Failed);
        EXPECT_EQ (run.failedIn(), c.injectAt);
        EXPECT_EQ (updater.message, juce::String (c.message));
        EXPECT_EQ (updater.early, 0) << "first early request: " << updater.firstEarly;
        // A block's pointer is set (one busy reply) before the block stays busy.
        EXPECT_LE (clock.now - enteredAt, int64_t (c.busyLimitMs) + int64_t (c.poll)) << "the bound still ends the wait";
    }
}
