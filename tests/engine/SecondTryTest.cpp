// A failed update is never the end: wherever an update is cut off, the
// instrument switched off and on again (its boot loader fresh, its flash as
// the cut-off update left it) takes a second update that leaves exactly the
// image in its flash.

#include "EngineTestSupport.h"

#include "FirmwarePayload.h"
#include "VirtualClock.h"

#include <algorithm>
#include <filesystem>

using namespace enginetest;
using dfusim::FaultKind;
using dfusim::RequestKind;

namespace
{
namespace fs = std::filesystem;

constexpr uint32_t flashStart = 0x08000000;
constexpr size_t sectorSize = 1024, flashSize = 8 * sectorSize;
constexpr uint32_t imageSize = 3 * 1024 + 300; // four sectors, the last block short
constexpr size_t erasedEnd = 4 * sectorSize;     // the end of the last sector the image touches

const char* const layout = "@Internal Flash  /0x08000000/08*001Kg";

std::vector<uint8_t> oldFirmware()
{
    std::vector<uint8_t> bytes (flashSize);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t> (0x5A ^ (i * 13) ^ (i >> 7));
    return bytes;
}

class SecondTry : public SimBusTest
{
protected:
    void SetUp() override
    {
        SimBusTest::SetUp();
        file = fs::temp_directory_path()
             / ("veltaro-second-try-" + std::to_string (::testing::UnitTest::GetInstance()->random_seed()) + ".flash");
        fs::remove (file);
    }
    void TearDown() override
    {
        SimBusTest::TearDown();
        fs::remove (file);
    }

    // The instrument plugged in, its flash kept in `file` (the old firmware
    // when there is no file yet).
    dfusim::DeviceId plugIn()
    {
        const auto id = bus.attach (profileWithLayout (layout), "veltaro");
        bus.writeMemory (id, flashStart, oldFirmware());
        std::string error;
        EXPECT_TRUE (bus.keepFlash (id, file.string(), error)) << error;
        return id;
    }

    // One run of the program: an update of the small image, driven as the
    // worker drives it, with waits that take no time; the updater's end is the
    // program's libusb_exit.
    UpdatePhase update()
    {
        STM32USBUpdater updater;
        VirtualClock clock;
        updater.clock = &clock;
        updater.transferTimeout = 1;
        updater.imageSize = imageSize;
        if (updater.findDevice() != 1)
            return UpdatePhase::Searching;
        return runUpdate (updater).end;
    }

    // The flash as the file keeps it.
    std::vector<uint8_t> keptFlash()
    {
        bus.reset(); // switched off: every device leaves the bus
        bus.setTimeScale (0.0);
        const auto id = plugIn();
        return bus.readMemory (id, flashStart, flashSize);
    }

    fs::path file;
};

// Bytes that are the image, erased, or old, as a cut-off update may leave
// them; the first other byte's offset, or -1.
long firstForeignByte (const std::vector<uint8_t>& flash, const std::vector<uint8_t>& old)
{
    for (size_t i = 0; i < flash.size(); ++i)
        if (flash[i] != old[i] && flash[i] != 0xFF && ! (i < imageSize && flash[i] == firmwareImage[i]))
            return static_cast<long> (i);
    return -1;
}
} // namespace

TEST_F (SecondTry, AnUpdateCutOffAtAnyRequestIsFinishedByASecondUpdateAfterAPowerCycle)
{
    // How many requests of each kind a whole update sends.
    plugIn();
    ASSERT_EQ (update(), UpdatePhase::Complete);
    const auto clean = bus.transcript();
    const auto count = [&] (const char* prefix) {
        return int (std::count_if (clean.begin(), clean.end(), [&] (const std::string& l) { return l.rfind (prefix, 0) == 0; }));
    };
    const int transfers = int (clean.size()) - count ("OPEN") - count ("CLAIM") - count ("SET_ALT") - count ("RELEASE")
                        - count ("CLOSE");
    const int downloads = count ("DNLOAD");
    ASSERT_EQ (downloads, 12) << "four erases, and four blocks with their address pointers";

    struct Case
    {
        const char* what;
        FaultKind kind;
        RequestKind request;
        int requests;
    };
    const Case cases[] = {
        { "unplugged", FaultKind::Unplug, RequestKind::Any, transfers },
        { "wedged in dfuERROR", FaultKind::Wedge, RequestKind::Any, transfers },
        { "a download refused", FaultKind::ErrorStatus, RequestKind::Dnload, downloads },
    };
    const auto old = oldFirmware();
    const std::vector<uint8_t> image (firmwareImage, firmwareImage + imageSize);
    int halfWritten = 0;
    for (const Case& c : cases)
        for (int n = 1; n <= c.requests; ++n)
        {
            SCOPED_TRACE (std::string (c.what) + " at request " + std::to_string (n));
            bus.reset();
            bus.setTimeScale (0.0);
            fs::remove (file);

            const auto first = plugIn();
            auto cut = fault (c.kind, c.request, n);
            cut.status = DfuStatus::errWRITE;
            bus.inject (first, cut);
            const UpdatePhase firstEnd = update();
            const auto left = keptFlash();
            EXPECT_EQ (firstForeignByte (left, old), -1) << "nothing but old, erased or image bytes";
            if (firstEnd == UpdatePhase::Complete)
            {
                EXPECT_EQ (std::vector<uint8_t> (left.begin(), left.begin() + imageSize), image);
                continue;
            }
            EXPECT_EQ (firstEnd, UpdatePhase::Failed);
            halfWritten += left != old && std::vector<uint8_t> (left.begin(), left.begin() + imageSize) != image;

            // keptFlash() plugged the instrument in again: the second try.
            ASSERT_EQ (update(), UpdatePhase::Complete);
            const auto after = keptFlash();
            EXPECT_EQ (std::vector<uint8_t> (after.begin(), after.begin() + imageSize), image);
            EXPECT_EQ (std::vector<uint8_t> (after.begin() + imageSize, after.begin() + erasedEnd),
                       std::vector<uint8_t> (erasedEnd - imageSize, 0xFF))
                << "the rest of the last sector is erased";
            EXPECT_EQ (std::vector<uint8_t> (after.begin() + erasedEnd, after.end()),
                       std::vector<uint8_t> (old.begin() + erasedEnd, old.end()))
                << "sectors beyond the image keep the old firmware";
        }
    EXPECT_GT (halfWritten, 10) << "cut-off updates that left a flash neither old nor the image";
}
