// Whole updates against the simulated boot loader: every request in order,
// the progress the worker sees, and the flash contents afterwards.

#include "EngineTestSupport.h"

#include "FirmwarePayload.h"

#include <algorithm>

using namespace enginetest;

namespace
{
constexpr uint32_t flashStart = 0x08000000;

struct Geometry
{
    const char* name;
    dfusim::DeviceProfile profile;
    std::string layout;
    std::vector<uint32_t> eraseAddresses;
    std::vector<double> eraseProgress;
    uint32_t blockLength = 2048; // no longer than a sector
};

// The lines of a whole update of `size` bytes of the shipped image, written in
// blocks of `blockLength` from the flash start.
Expected wholeUpdate (const Geometry& g, uint32_t size, uint32_t blockLength, unsigned busyPoll = 0)
{
    Expected e (busyPoll);
    e.initialise (4, g.layout);
    for (uint32_t address : g.eraseAddresses)
        e.erase (address);
    for (uint32_t offset = 0; offset < size; offset += blockLength)
        e.block (flashStart + offset, firmwareImage + offset, std::min (blockLength, size - offset));
    return e;
}

std::vector<uint32_t> steps (uint32_t first, uint32_t stride, int count)
{
    std::vector<uint32_t> v;
    for (int k = 0; k < count; ++k)
        v.push_back (first + uint32_t (k) * stride);
    return v;
}

std::vector<double> blockProgress (uint32_t blockLength, int count)
{
    std::vector<double> v;
    for (int k = 0; k < count; ++k)
        v.push_back (double (k * blockLength) / 71868.0);
    return v;
}

std::vector<double> uniformEraseProgress (uint32_t sectorSize, int count)
{
    std::vector<double> v;
    for (int k = 1; k <= count; ++k)
        v.push_back (std::min (1.0, double (k * sectorSize) / 71868.0));
    return v;
}

class WholeUpdate : public SimBusTest
{
};
} // namespace

TEST_F (WholeUpdate, TheShippedImageGoesToEachSectorGeometryInOrderAndTheFlashHoldsExactlyTheImage)
{
    auto f4 = dfusim::DeviceProfile::f4();
    const std::string f4Layout = f4.altSettings[0].layout;
    const std::string defaultLayout = dfusim::DeviceProfile::defaults().altSettings[0].layout;
    const std::string kiloLayout = "@Internal Flash  /0x08000000/128*001Kg";
    const auto l0 = dfusim::DeviceProfile::l0();

    const Geometry geometries[] = {
        // 36 erases of 2 KB; the 36th reports 1.0.
        { "2048-byte sectors", dfusim::DeviceProfile::defaults(), defaultLayout,
          steps (flashStart, 0x800, 36), uniformEraseProgress (2048, 36) },
        // 71 erases of 1 KB, and blocks no longer than a sector.
        { "1024-byte sectors", profileWithLayout (kiloLayout), kiloLayout,
          steps (flashStart, 0x400, 71), uniformEraseProgress (1024, 71), 1024 },
        // The L0 writes its 128-byte pages without a unit: 562 erases and
        // blocks of 128 bytes, from the flash's start.
        { "L0 pages of 128 bytes, no unit", l0, l0.altSettings[0].layout,
          steps (flashStart, 0x80, 562), uniformEraseProgress (128, 562), 128 },
        // Four 16 KB sectors, then the 64 KB one that takes position to 131072.
        { "F4 sectors of 16 KB and 64 KB", f4, f4Layout,
          { 0x08000000, 0x08004000, 0x08008000, 0x0800C000, 0x08010000 },
          { 16384 / 71868.0, 32768 / 71868.0, 49152 / 71868.0, 65536 / 71868.0, 1.0 } },
    };

    for (const Geometry& g : geometries)
    {
        SCOPED_TRACE (g.name);
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach (g.profile);
        const uint32_t blockLength = g.blockLength;
        const int blocks = int ((71868 + blockLength - 1) / blockLength);

        STM32USBUpdater updater;
        ASSERT_EQ (updater.findDevice(), 1);
        const UpdateRun run = runUpdate (updater);

        EXPECT_EQ (run.end, UpdatePhase::Complete);
        EXPECT_EQ (updater.message, Updater::successText());
        expectTranscript (bus.transcript (id), wholeUpdate (g, 71868, blockLength).lines);

        EXPECT_EQ (run.progressIn (UpdatePhase::Initialising), (std::vector<double> { 0.33, 0.67, 1.0 }));
        EXPECT_EQ (run.progressIn (UpdatePhase::Erasing), g.eraseProgress);
        EXPECT_EQ (run.progressIn (UpdatePhase::Programming), blockProgress (blockLength, blocks));
        EXPECT_EQ (run.callsIn (UpdatePhase::TidyingUp), 10u);
        EXPECT_EQ (updater.pollIntervalMs, 100);
        EXPECT_EQ (updater.position, 71868u);

        const auto flash = bus.readMemory (id, flashStart, 71868);
        EXPECT_TRUE (std::equal (flash.begin(), flash.end(), firmwareImage, firmwareImage + 71868))
            << "the flash holds the image";
        const auto after = bus.readMemory (id, flashStart + 71868, 16);
        EXPECT_EQ (after, std::vector<uint8_t> (16, 0xFF)) << "nothing is written past the image";
        EXPECT_FALSE (bus.snapshot (id).leftDfu) << "the instrument stays in its boot loader";
    }
}

TEST_F (WholeUpdate, TheLastBlockIs188BytesAt0x08011800AndReports71680Of71868)
{
    const auto id = bus.attach();
    STM32USBUpdater updater;
    updater.findDevice();
    const UpdateRun run = runUpdate (updater);

    const auto lines = bus.transcript (id);
    ASSERT_GE (lines.size(), 9u);
    const std::vector<std::string> tail (lines.end() - 9, lines.end());
    EXPECT_EQ (tail.front(), "DNLOAD wValue=0 wIndex=0 len=5 data=21 00 18 01 08 -> 5");
    EXPECT_EQ (tail[3].substr (0, 32), "DNLOAD wValue=2 wIndex=0 len=188");
    expectTranscript (tail, Expected().block (0x08011800, firmwareImage + 71680, 188).lines);
    EXPECT_EQ (run.progressIn (UpdatePhase::Programming).back(), 71680.0 / 71868.0);
    EXPECT_EQ (run.turns[run.turns.size() - 11].returned, UpdatePhase::TidyingUp);
}

TEST_F (WholeUpdate, ABusyDeviceIsAskedAgainAfterItsPollTimeOutUntilItReportsAnotherState)
{
    // A device that announces 25 ms whatever the time scale; a flash that
    // takes real time, so the second status request is held off until done.
    auto profile = dfusim::DeviceProfile::defaults();
    profile.pollTimeoutMs = 25;
    profile.scalePollTimeout = false;
    bus.setTimeScale (0.1);
    const auto id = bus.attach (profile);

    STM32USBUpdater updater;
    updater.findDevice();
    updater.imageSize = 4096; // two sectors, two blocks: enough to show every wait
    const UpdateRun run = runUpdate (updater);

    EXPECT_EQ (run.end, UpdatePhase::Complete);
    Geometry g { "", profile, profile.altSettings[0].layout, steps (flashStart, 0x800, 2), {} };
    expectTranscript (bus.transcript (id), wholeUpdate (g, 4096, 2048, 25).lines);
}

TEST_F (WholeUpdate, ADeviceThatStartsInAnErrorStateIsClearedFirstAndThenUpdated)
{
    const auto id = bus.attach (dfusim::DeviceProfile::f4 (/*errFirmwareFirst*/ true));
    STM32USBUpdater updater;
    updater.findDevice();
    const UpdateRun run = runUpdate (updater);

    EXPECT_EQ (run.end, UpdatePhase::Complete);
    const auto lines = bus.transcript (id);
    const auto expected = Expected().open().status (DfuState::dfuERROR, 10).clearStatus().status (DfuState::dfuIDLE).lines;
    ASSERT_GT (lines.size(), expected.size());
    const std::vector<std::string> start (lines.begin(), lines.begin() + long (expected.size()));
    expectTranscript (start, expected);
    const auto flash = bus.readMemory (id, flashStart, 71868);
    EXPECT_TRUE (std::equal (flash.begin(), flash.end(), firmwareImage));
}
