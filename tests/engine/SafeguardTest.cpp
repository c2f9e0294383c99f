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
class Safeguards : public SimBusTest
{
};

constexpr uint32_t flashStart = 0x08000000;

size_t countStartingWith (const std::vector<std::string>& lines, const std::string& prefix)
{
    return size_t (std::count_if (lines.begin(), lines.end(), [&] (const std::string& l) { return l.rfind (prefix, 0) == 0; }));
}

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
    EXPECT_EQ (updater.busyLimitMs, 30000);
    updater.busyLimitMs = 100;
    updater.findDevice();
    const UpdateRun run = runUpdate (updater, [&] (UpdatePhase phase) {
        if (phase == UpdatePhase::Erasing)
        {
            bus.inject (id, fault (FaultKind::StaysBusy, RequestKind::Command));
            bus.clearTranscript();
        }
    });

    EXPECT_EQ (run.end, UpdatePhase::Failed);
    EXPECT_EQ (run.failedIn(), UpdatePhase::Erasing);
    EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x300."));

    const auto lines = bus.transcript (id);
    ASSERT_FALSE (lines.empty());
    EXPECT_EQ (lines.front(), "DNLOAD wValue=0 wIndex=0 len=5 data=41 00 00 00 08 -> 5");
    const size_t polls = countStartingWith (lines, "GETSTATUS");
    EXPECT_EQ (polls, lines.size() - 1) << "nothing but status requests after the erase command";
    // 100 ms of 10 ms polls: about ten requests, never an open-ended number.
    EXPECT_GE (polls, 2u);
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
    updater.transferTimeout = 10;
    updater.findDevice();
    const UpdateRun run = runUpdate (updater);

    EXPECT_EQ (run.end, UpdatePhase::Failed);
    EXPECT_EQ (run.failedIn(), UpdatePhase::Erasing);
    EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x300."));
    const auto lines = bus.transcript (id);
    ASSERT_FALSE (lines.empty());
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
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.layout);
        bus.reset();
        bus.setTimeScale (0.0);
        auto profile = profileWithLayout (c.layout);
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
        EXPECT_EQ (countStartingWith (bus.transcript (id), "DNLOAD"), 0u);
        EXPECT_EQ (bus.readMemory (id, flashStart, before.size()), before);
    }
}

TEST_F (Safeguards, AContiguousLayoutExactlyAsLargeAsTheImageIsEnough)
{
    bus.attach (profileWithLayout ("@Internal Flash  /0x08000000/02*02Kg,02*02Kg"));
    STM32USBUpdater updater;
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
        for (uint32_t offset = 0; offset < c.imageSize; offset += c.blockLength)
            e.block (flashStart + offset, firmwareImage + offset, std::min (c.blockLength, c.imageSize - offset));
        expectTranscript (bus.transcript (id), e.lines);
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
    EXPECT_EQ (run.callsIn (UpdatePhase::Programming), 4u);
    EXPECT_EQ (updater.position, 3u * 2048u) << "the block is not counted";
    EXPECT_EQ (run.turns.back().progress, 2 * 2048 / 71868.0) << "progress stays at the third block's value";
    EXPECT_EQ (bus.readMemory (id, 0x08001800, 2048), before);

    const auto lines = bus.transcript (id);
    ASSERT_GE (lines.size(), 3u);
    EXPECT_EQ (lines[lines.size() - 3], "ABORT wIndex=0 -> 0");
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

TEST_F (Safeguards, ADfuseCommandThatEndsInDfuErrorWithStatusOkIsClearedAndTheUpdateGoesOn)
{
    // Two sectors and two blocks; the fault goes to the first command of the phase.
    const uint8_t eraseFirst[5] = { 0x41, 0x00, 0x00, 0x00, 0x08 };
    const uint8_t pointerFirst[5] = { 0x21, 0x00, 0x00, 0x00, 0x08 };
    const std::string layout = DeviceProfile::defaults().altSettings[0].layout;
    struct Case
    {
        const char* name;
        UpdatePhase injectAt;
        bool oldFirmware;        // the flash holds old firmware before the update
        UpdatePhase end;
        const char* message;     // null: the success text
        std::vector<std::string> transcript; // empty: not compared
    };
    const Case cases[] = {
        { "erase", UpdatePhase::Erasing, false, UpdatePhase::Complete, nullptr,
          Expected()
              .initialise (4, layout)
              .dnload (0, eraseFirst, 5).status (DfuState::dfuDNBUSY).status (DfuState::dfuERROR, 0).clearStatus()
              .erase (0x08000800)
              .block (flashStart, firmwareImage, 2048)
              .block (flashStart + 2048, firmwareImage + 2048, 2048)
              .lines },
        { "set address", UpdatePhase::Programming, false, UpdatePhase::Complete, nullptr,
          Expected()
              .initialise (4, layout)
              .erase (flashStart)
              .erase (0x08000800)
              .dnload (0, pointerFirst, 5).status (DfuState::dfuDNBUSY).status (DfuState::dfuERROR, 0).clearStatus()
              .dnload (2, firmwareImage, 2048).status (DfuState::dfuDNBUSY).status (DfuState::dfuDNLOAD_IDLE)
              .abort()
              .line ("UPLOAD wValue=2 wIndex=0 len=2048 -> 2048 data=" + hexData (firmwareImage, 2048))
              .abort()
              .block (flashStart + 2048, firmwareImage + 2048, 2048)
              .lines },
        // The erase that was not carried out shows when the block is read back.
        { "erase not carried out over old firmware", UpdatePhase::Erasing, true, UpdatePhase::Failed,
          "Guru meditation 0x440.", {} },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach();
        if (c.oldFirmware)
        {
            ASSERT_TRUE (bus.writeMemory (id, flashStart, oldFirmware (4096)));
        }

        STM32USBUpdater updater;
        updater.imageSize = 4096;
        updater.findDevice();
        auto okButError = fault (FaultKind::ErrorStatus, RequestKind::Command);
        okButError.status = DfuStatus::OK;
        const UpdateRun run = runUpdate (updater, [&] (UpdatePhase phase) {
            if (phase == c.injectAt)
                bus.inject (id, okButError);
        });

        EXPECT_EQ (run.end, c.end);
        EXPECT_EQ (updater.message, c.message != nullptr ? juce::String (c.message) : Updater::successText());
        const auto lines = bus.transcript (id);
        EXPECT_EQ (requestAfterErrorStatus (lines), "") << "nothing but status and recovery requests after an error";
        if (! c.transcript.empty())
            expectTranscript (lines, c.transcript);
        if (c.end == UpdatePhase::Complete)
        {
            const auto flash = bus.readMemory (id, flashStart, 4096);
            EXPECT_TRUE (std::equal (flash.begin(), flash.end(), firmwareImage));
        }
    }
}
