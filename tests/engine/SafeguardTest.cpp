// What keeps an update from hanging, from destroying firmware it cannot
// replace, from leaving DFU mode early, and from reporting success for flash
// that the boot loader silently left as it was.

#include "EngineTestSupport.h"

#include "FirmwarePayload.h"

#include <algorithm>

using namespace enginetest;
using dfusim::DeviceProfile;
using dfusim::FaultKind;
using dfusim::RequestKind;

namespace
{
// The tests attach a simulated device to the fixture's `bus`, drive an updater through runUpdate
// and judge the run by the phase it ends in, backed where needed by the message, the USB
// transcript and the flash contents. Faults meant for one phase are injected from the runUpdate
// callback, so the requests of earlier phases run undisturbed. Settings such as `busyLimitMs`,
// `transferTimeout`, `imageData` and `imageSize` have to be in place before the run starts.
class Safeguards : public SimBusTest
{
};

constexpr uint32_t flashStart = 0x08000000;

// rfind with start position 0 can match only at the front of the line, so a request name that
// appears further on in a line is not counted.
size_t countStartingWith (const std::vector<std::string>& lines, const std::string& prefix)
{
    return size_t (std::count_if (lines.begin(), lines.end(), [&] (const std::string& l) { return l.rfind (prefix, 0) == 0; }));
}

// The bytes run 3, 10, 17 and so on, wrapping at 256. Only one byte in 256 is 0xFF (index 36: 36 *
// 7 + 3 = 255), so a sector holding this pattern can't be mistaken for an erased one.
std::vector<uint8_t> oldFirmware (size_t length)
{
    std::vector<uint8_t> bytes (length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t (i * 7 + 3);
    return bytes;
}
} // namespace

// ------------------------------------------------------------ bounded waits

TEST_F (Safeguards, ADeviceThatStaysBusyFailsTheStepOnceTheBusyBoundIsSpent)
{
    auto profile = DeviceProfile::defaults();
    profile.pollTimeoutMs = 10;
    profile.scalePollTimeout = false;
    const auto id = bus.attach (profile);

    STM32USBUpdater updater;
    // Pins the default of 30 seconds before the test shortens it; without this line a changed
    // default would go unnoticed here.
    EXPECT_EQ (updater.busyLimitMs, 30000);
    updater.busyLimitMs = 100;
    updater.findDevice();
    const UpdateRun run = runUpdate (updater, [&] (UpdatePhase phase) {
        if (phase == UpdatePhase::Erasing)
        {
            // Injected only on reaching the erase phase, so that the first DfuSe command affected
            // is the erase. Clearing the transcript at the same point makes that erase its first
            // line.
            bus.inject (id, fault (FaultKind::StaysBusy, RequestKind::Command));
            bus.clearTranscript();
        }
    });

    EXPECT_EQ (run.end, UpdatePhase::Failed);
    EXPECT_EQ (run.failedIn(), UpdatePhase::Erasing);
    EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x300."));

    const auto lines = bus.transcript (id);
    ASSERT_FALSE (lines.empty());
    // 0x41 is the DfuSe erase command, followed by the sector address with its low byte first: 00
    // 00 00 08 is 0x08000000.
    EXPECT_EQ (lines.front(), "DNLOAD wValue=0 wIndex=0 len=5 data=41 00 00 00 08 -> 5");
    const size_t polls = countStartingWith (lines, "GETSTATUS");
    // One line is the erase command itself, so the polls must account for all the others. An
    // abort, a clear-status or a second erase would break the equality.
    EXPECT_EQ (polls, lines.size() - 1) << "nothing but status requests after the erase command";
    // 100 ms of 10 ms polls: about ten requests, never an open-ended number.
    EXPECT_GE (polls, 2u);
    // The range is loose because sleeps can run long, which lowers the number of polls that fit
    // into the bound. The lower limit still proves that one busy answer does not fail the step.
    EXPECT_LE (polls, 12u);
}

TEST_F (Safeguards, ARequestHeldOffLongerThanTheTransferTimeOutFailsTheStep)
{
    // Real flash timing: a 2 KB erase holds the next status request off for
    // 30 ms, and a poll time-out of 0 makes the host ask at once.
    bus.setTimeScale (1.0);
    auto profile = DeviceProfile::defaults();
    profile.pollTimeoutMs = 0;
    const auto id = bus.attach (profile);
    STM32USBUpdater updater;
    // 10 ms is well under the 30 ms for which the erase holds off the answer, so the first status
    // request after the erase has to time out.
    updater.transferTimeout = 10;
    updater.findDevice();
    const UpdateRun run = runUpdate (updater);

    EXPECT_EQ (run.end, UpdatePhase::Failed);
    EXPECT_EQ (run.failedIn(), UpdatePhase::Erasing);
    EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x300."));
    const auto lines = bus.transcript (id);
    ASSERT_FALSE (lines.empty());
    // The timed-out request is the last line: the step neither asks again nor sends a recovery
    // request.
    EXPECT_EQ (lines.back(), "GETSTATUS wIndex=0 len=6 -> LIBUSB_ERROR_TIMEOUT");
}

// ------------------------------------------------------------ nothing erased in vain

TEST_F (Safeguards, ALayoutThatCannotTakeTheWholeImageFailsBeforeAnythingIsErased)
{
    struct Case
    {
        const char* layout;
        const char* message;
    };
    // The image has 71868 bytes, so 35 sectors of 2 KB (71680 bytes) fall 188 bytes short. In the
    // gap case the first group ends at 0x08008000 and the next starts at 0x08010000, so only 32 KB
    // are contiguous. 9999 MB taken modulo 4096 MB leaves 1807 MB, the false sector size mentioned
    // below. The read-only cases have room enough, but their first writable byte lies at
    // 0x08003000 or 0x08004000 instead of 0x08000000.
    const Case cases[] = {
        { "@Internal Flash  /0x08000000/64*02Ka", "Guru meditation 0x233." },
        { "@Internal Flash  /0x08000000/35*02Kg", "Guru meditation 0x234." },
        // Enough bytes in all, but not without a gap from the first group's start.
        { "@Internal Flash  /0x08000000/16*02Kg/0x08010000/64*02Kg", "Guru meditation 0x234." },
        // Layouts that cannot be true: worked out in 32 bits, the first would
        // make one erase cover "a sector" of about 1.8 GB.
        { "@x/0x08000000/9999*9999Mg", "Guru meditation 0x232." },
        { "@Internal Flash  /0x08000000/64*02Kg,4096*1Mg", "Guru meditation 0x232." },
        { "@Internal Flash  /0xFFFF0000/64*02Kg", "Guru meditation 0x232." },
        { "@Internal Flash  /0x08000000/64*02Kg/0x08010000/64*02Kg", "Guru meditation 0x232." },
        // Writable flash enough, but not from where the image runs: written
        // there, it would read back as written and never start.
        { "@Internal Flash  /0x08000000/12*001Ka,116*001Kg", "Guru meditation 0x235." },
        { "@Internal Flash  /0x08000000/01*016Ka,03*016Kg,01*064Kg,07*128Kg", "Guru meditation 0x235." },
        { "@Internal Flash  /0x08004000/64*02Kg", "Guru meditation 0x235." },
        { "@Mem /0x08000000/64*02Ke/0x20000000/64*02Kg", "Guru meditation 0x235." },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.layout);
        bus.reset();
        bus.setTimeScale (0.0);
        auto profile = profileWithLayout (c.layout);
        // The advertised text and the simulated memory are set apart: whatever the text claims,
        // 128 KB of flash exist, so old firmware can be stored there and compared after the run.
        profile.altSettings[0].memoryLayout = "@Internal Flash  /0x08000000/64*02Kg";
        const auto id = bus.attach (profile);
        const auto before = oldFirmware (0x10000);
        ASSERT_TRUE (bus.writeMemory (id, flashStart, before));

        STM32USBUpdater updater;
        updater.findDevice();
        const UpdateRun run = runUpdate (updater);

        EXPECT_EQ (run.end, UpdatePhase::Failed);
        EXPECT_EQ (run.failedIn(), UpdatePhase::Initialising);
        EXPECT_EQ (updater.message, juce::String (c.message));
        // DfuSe sends erase, set-address and data alike as DNLOAD requests, so a count of zero
        // rules out all three.
        EXPECT_EQ (countStartingWith (bus.transcript (id), "DNLOAD"), 0u);
        EXPECT_EQ (bus.readMemory (id, flashStart, before.size()), before);
    }
}

TEST_F (Safeguards, ABootLoaderWhoseFirstSectorsAreReadOnlyIsLeftAfterItsLayoutWithItsOwnText)
{
    const auto profile = dfusim::DeviceProfile::readOnlyFirst();
    const auto id = bus.attach (profile);
    const auto before = oldFirmware (0x20000);
    ASSERT_TRUE (bus.writeMemory (id, flashStart, before));

    STM32USBUpdater updater;
    updater.findDevice();
    const UpdateRun run = runUpdate (updater);

    EXPECT_EQ (run.end, UpdatePhase::Failed);
    EXPECT_EQ (run.failedIn(), UpdatePhase::Initialising);
    EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x235."));
    // The transcript must end with the layout request. The refusal comes from the text alone, with
    // no further request to the device.
    expectTranscript (bus.transcript (id), Expected().initialise (4, profile.altSettings[0].layout).lines);
    EXPECT_EQ (bus.readMemory (id, flashStart, before.size()), before) << "nothing erased, nothing written";
}

TEST_F (Safeguards, AContiguousLayoutExactlyAsLargeAsTheImageIsEnough)
{
    bus.attach (profileWithLayout ("@Internal Flash  /0x08000000/02*02Kg,02*02Kg"));
    STM32USBUpdater updater;
    // Two groups of 4096 bytes meet at 0x08001000 and give exactly 8192. A check that demanded
    // spare room, or that looked at the first group only, would refuse this layout.
    updater.imageSize = 8192;
    updater.findDevice();
    EXPECT_EQ (runUpdate (updater).end, UpdatePhase::Complete);
}

// ------------------------------------------------------------ exact fits

TEST_F (Safeguards, AnImageEndingOnASectorOrBlockBoundaryErasesNoFurtherSectorAndSendsNoEmptyBlock)
{
    const std::string f4Layout = DeviceProfile::f4().altSettings[0].layout;
    struct Case
    {
        const char* name;
        DeviceProfile profile;
        std::string layout;
        uint32_t imageSize;
        std::vector<uint32_t> erases;
        // The expected length of a full block: 2048 bytes, or the sector size where that is
        // smaller, as with the 1 KB sectors.
        uint32_t blockLength;
    };
    const Case cases[] = {
        { "two 2 KB sectors", DeviceProfile::defaults(), DeviceProfile::defaults().altSettings[0].layout, 4096,
          { 0x08000000, 0x08000800 }, 2048 },
        { "three 1 KB sectors", profileWithLayout ("@Internal Flash  /0x08000000/128*001Kg"),
          "@Internal Flash  /0x08000000/128*001Kg", 3072, { 0x08000000, 0x08000400, 0x08000800 }, 1024 },
        { "four 16 KB sectors", DeviceProfile::f4(), f4Layout, 65536,
          { 0x08000000, 0x08004000, 0x08008000, 0x0800C000 }, 2048 },
        { "one byte short of two sectors", DeviceProfile::defaults(), DeviceProfile::defaults().altSettings[0].layout, 4095,
          { 0x08000000, 0x08000800 }, 2048 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach (c.profile);
        STM32USBUpdater updater;
        updater.imageSize = c.imageSize;
        updater.findDevice();
        const UpdateRun run = runUpdate (updater);

        EXPECT_EQ (run.end, UpdatePhase::Complete);
        Expected e;
        e.initialise (4, c.layout);
        for (uint32_t address : c.erases)
            e.erase (address);
        // For 4096 bytes the offsets are 0 and 2048 and the loop stops at 4096, so an extra empty
        // block in the transcript would be a mismatch. For 4095 bytes the second block has 2047.
        for (uint32_t offset = 0; offset < c.imageSize; offset += c.blockLength)
            e.block (flashStart + offset, firmwareImage + offset, std::min (c.blockLength, c.imageSize - offset));
        expectTranscript (bus.transcript (id), e.lines);
        // Even where the image ends exactly on a sector boundary, the erase phase has to report
        // itself as finished.
        EXPECT_EQ (run.progressIn (UpdatePhase::Erasing).back(), 1.0);
        EXPECT_FALSE (bus.snapshot (id).leftDfu);
        const auto flash = bus.readMemory (id, flashStart, c.imageSize);
        EXPECT_TRUE (std::equal (flash.begin(), flash.end(), firmwareImage));
    }
}

// ------------------------------------------------------------ read-back

TEST_F (Safeguards, ABlockInAWriteProtectedSectorFailsTheUpdateInsteadOfReportingSuccess)
{
    auto profile = DeviceProfile::defaults();
    // 0x08001800 is the start plus 3 * 2048, so three blocks are written and verified before the
    // protected one is reached.
    profile.writeProtected = { 0x08001800 }; // the fourth sector
    const auto id = bus.attach (profile);
    const auto before = oldFirmware (2048);
    bus.writeMemory (id, 0x08001800, before);

    STM32USBUpdater updater;
    updater.findDevice();
    const UpdateRun run = runUpdate (updater);

    EXPECT_EQ (run.end, UpdatePhase::Failed);
    EXPECT_EQ (run.failedIn(), UpdatePhase::Programming);
    EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x440."));
    // One call handles one block: three succeed and the fourth fails.
    EXPECT_EQ (run.callsIn (UpdatePhase::Programming), 4u);
    EXPECT_EQ (updater.position, 3u * 2048u) << "the block is not counted";
    // The progress reported for a block is the offset at which it starts. The third starts at
    // 4096, so the value stays at 4096 / 71868, about 0.057, although `position` is already 6144.
    EXPECT_EQ (run.turns.back().progress, 2 * 2048 / 71868.0) << "progress stays at the third block's value";
    EXPECT_EQ (bus.readMemory (id, 0x08001800, 2048), before);

    const auto lines = bus.transcript (id);
    // Keeps the index size() - 3 below from wrapping around on a short transcript.
    ASSERT_GE (lines.size(), 3u);
    EXPECT_EQ (lines[lines.size() - 3], "ABORT wIndex=0 -> 0");
    // In DfuSe, block number 2 addresses the pointer itself, so this reads back the block just
    // sent. The abort before it returns the device to idle, from where an upload can start; the
    // one after it ends the upload.
    EXPECT_EQ (lines[lines.size() - 2],
               "UPLOAD wValue=2 wIndex=0 len=2048 -> 2048 data=" + hexData (before.data(), before.size()));
    EXPECT_EQ (lines.back(), "ABORT wIndex=0 -> 0");
}

TEST_F (Safeguards, ABlockThatEndsInDfuErrorWithStatusOkIsClearedBeforeTheReadBackAndStillChecked)
{
    const auto id = bus.attach();
    STM32USBUpdater updater;
    updater.findDevice();
    auto okButError = fault (FaultKind::ErrorStatus, RequestKind::Block);
    okButError.status = DfuStatus::OK;
    const UpdateRun run = runUpdate (updater, [&] (UpdatePhase phase) {
        if (phase == UpdatePhase::Programming)
        {
            bus.inject (id, okButError);
            bus.clearTranscript();
        }
    });

    // The device wrote nothing, so the read-back finds erased flash.
    EXPECT_EQ (run.end, UpdatePhase::Failed);
    EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x440."));
    const std::vector<uint8_t> erased (2048, 0xFF);
    // The clear-status already brings the device back to dfuIDLE, so no abort precedes the upload
    // here, unlike after a block that ended normally.
    expectTranscript (bus.transcript (id), Expected()
                                               .command (0x21, flashStart)
                                               .dnload (2, firmwareImage, 2048)
                                               .status (DfuState::dfuDNBUSY)
                                               .status (DfuState::dfuERROR, 0)
                                               .clearStatus()
                                               .line ("UPLOAD wValue=2 wIndex=0 len=2048 -> 2048 data="
                                                      + hexData (erased.data(), erased.size()))
                                               .abort()
                                               .lines);
}

namespace
{
// Two sectors and two blocks of `image`; from the chosen phase on, the
// `occurrence`-th DfuSe command (and, with `repeat` 0, every later one) ends
// in dfuERROR with status OK, neither moving the pointer nor erasing.
struct NotCarriedOut
{
    const char* name;
    UpdatePhase injectAt;
    // Counted from the injection. Programming sends one set-address command per block, so 2 in
    // that phase means the second block's pointer.
    int occurrence;
    int repeat;
    bool oldFirmware;           // the flash holds old firmware before the update
    // Not owned: at least 4096 bytes that have to stay valid until the run is over.
    const uint8_t* image;
    UpdatePhase end;
    const char* message;        // null: the success text
    // The whole run from initialising on, since the transcript is not cleared when the fault is
    // injected.
    std::vector<std::string> transcript;
};

void runNotCarriedOut (dfusim::SimBus& bus, const NotCarriedOut& c)
{
    SCOPED_TRACE (c.name);
    bus.reset();
    bus.setTimeScale (0.0);
    const auto id = bus.attach();
    if (c.oldFirmware)
    {
        // A failed ASSERT leaves only this helper, so the caller's loop goes on with the next
        // case.
        ASSERT_TRUE (bus.writeMemory (id, flashStart, oldFirmware (4096)));
    }

    STM32USBUpdater updater;
    updater.imageData = c.image;
    updater.imageSize = 4096;
    updater.findDevice();
    auto okButError = fault (FaultKind::ErrorStatus, RequestKind::Command, c.occurrence);
    okButError.status = DfuStatus::OK;
    okButError.repeat = c.repeat;
    const UpdateRun run = runUpdate (updater, [&] (UpdatePhase phase) {
        if (phase == c.injectAt)
            bus.inject (id, okButError);
    });

    EXPECT_EQ (run.end, c.end);
    EXPECT_EQ (updater.message, c.message != nullptr ? juce::String (c.message) : Updater::successText());
    const auto lines = bus.transcript (id);
    EXPECT_EQ (requestAfterErrorStatus (lines), "") << "nothing but status and recovery requests after an error";
    expectTranscript (lines, c.transcript);
    // A failed run leaves the flash partly erased or written, so there is no full image to
    // compare.
    if (c.end == UpdatePhase::Complete)
    {
        const auto flash = bus.readMemory (id, flashStart, 4096);
        EXPECT_TRUE (std::equal (flash.begin(), flash.end(), c.image)) << "the flash holds exactly the image";
    }
}

// A command byte, 0x41 for erase or 0x21 for set address, then the address with its low byte
// first: 00 08 00 08 in the last array is 0x08000800.
const uint8_t eraseFirst[5] = { 0x41, 0x00, 0x00, 0x00, 0x08 };
const uint8_t pointerFirst[5] = { 0x21, 0x00, 0x00, 0x00, 0x08 };
const uint8_t pointerSecond[5] = { 0x21, 0x00, 0x08, 0x00, 0x08 };

// The command sent, busy, then dfuERROR with status OK.
Expected& notDone (Expected& e, const uint8_t (&command)[5])
{
    // Stops at the error and leaves clearStatus() to the caller, because the last attempt of a
    // failing run has none. Returning `e` itself lets the caller chain on.
    return e.dnload (0, command, 5).status (DfuState::dfuDNBUSY).status (DfuState::dfuERROR, 0);
}
} // namespace

TEST_F (Safeguards, ADfuseCommandThatEndsInDfuErrorWithStatusOkIsClearedAndSentAgainUntilTheDeviceReportsItDone)
{
    const std::string layout = DeviceProfile::defaults().altSettings[0].layout;
    // Both blocks alike: the second block, written at the first one's address,
    // would read back as expected from there; only the flash shows where it went.
    std::vector<uint8_t> twinBlocks (firmwareImage, firmwareImage + 2048);
    // Copied from `firmwareImage` again and not from the vector itself, whose iterators the
    // growing insert could invalidate.
    twinBlocks.insert (twinBlocks.end(), firmwareImage, firmwareImage + 2048);
    const auto C = UpdatePhase::Complete;

    Expected erase, firstPointer;
    // After the clear-status the same erase is expected once more in full, and only then the next
    // sector.
    notDone (erase.initialise (4, layout), eraseFirst).clearStatus()
        .erase (flashStart)
        .erase (0x08000800)
        .block (flashStart, firmwareImage, 2048)
        .block (flashStart + 2048, firmwareImage + 2048, 2048);
    notDone (firstPointer.initialise (4, layout).erase (flashStart).erase (0x08000800), pointerFirst).clearStatus()
        .block (flashStart, firmwareImage, 2048)
        .block (flashStart + 2048, firmwareImage + 2048, 2048);
    // The transcript contains the block data, so each image needs its own expected lines. block()
    // begins with the set-address command, which makes it the repeat of the failed one.
    const auto secondPointer = [&] (const uint8_t* image) {
        Expected e;
        notDone (e.initialise (4, layout).erase (flashStart).erase (0x08000800).block (flashStart, image, 2048),
                 pointerSecond)
            .clearStatus()
            .block (flashStart + 2048, image + 2048, 2048);
        return e.lines;
    };

    const NotCarriedOut cases[] = {
        { "the first erase", UpdatePhase::Erasing, 1, 1, false, firmwareImage, C, nullptr, erase.lines },
        // Not erased, the sector would keep bits of the old firmware.
        { "the first erase, over old firmware", UpdatePhase::Erasing, 1, 1, true, firmwareImage, C, nullptr,
          erase.lines },
        { "the first block's pointer, already there", UpdatePhase::Programming, 1, 1, false, firmwareImage, C, nullptr,
          firstPointer.lines },
        // The pointer stays at the first block.
        { "the second block's pointer", UpdatePhase::Programming, 2, 1, false, firmwareImage, C, nullptr,
          secondPointer (firmwareImage) },
        { "the second block's pointer, both blocks alike", UpdatePhase::Programming, 2, 1, false, twinBlocks.data(), C, nullptr,
          secondPointer (twinBlocks.data()) },
    };
    for (const NotCarriedOut& c : cases)
        runNotCarriedOut (bus, c);
}

TEST_F (Safeguards, ADfuseCommandThatEndsInDfuErrorWithStatusOkEveryTimeFailsWithItsOwnTextAfterThreeRepeats)
{
    ASSERT_EQ (STM32USBUpdater::maxCommandRepeats, 3);
    const std::string layout = DeviceProfile::defaults().altSettings[0].layout;
    Expected erase, secondPointer;
    erase.initialise (4, layout);
    secondPointer.initialise (4, layout).erase (flashStart).erase (0x08000800).block (flashStart, firmwareImage, 2048);
    // Three repeats make four attempts. The first three are each followed by a clear-status, and
    // the fourth is added after the loop without one.
    for (int repeat = 0; repeat < STM32USBUpdater::maxCommandRepeats; ++repeat)
    {
        notDone (erase, eraseFirst).clearStatus();
        notDone (secondPointer, pointerSecond).clearStatus();
    }
    // The fourth ends the step, the device left in dfuERROR as it reported.
    notDone (erase, eraseFirst);
    notDone (secondPointer, pointerSecond);

    const auto F = UpdatePhase::Failed;
    // With `repeat` 0 the fault also hits each repeated command, so the repeats run out. The
    // set-address case starts at the second command, so the first block is still written and
    // verified.
    const NotCarriedOut cases[] = {
        { "erase", UpdatePhase::Erasing, 1, 0, false, firmwareImage, F, "Guru meditation 0x300.", erase.lines },
        { "set address", UpdatePhase::Programming, 2, 0, false, firmwareImage, F, "Guru meditation 0x410.",
          secondPointer.lines },
    };
    for (const NotCarriedOut& c : cases)
        runNotCarriedOut (bus, c);
}
