// An instrument's flash kept in a file across runs of a program: what a run
// leaves in it, what the next run's instrument finds, and files that cannot
// be used.

#include "Scenario.h"
#include "SimHost.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

using namespace simtest;
using dfusim::Scenario;

namespace
{
namespace fs = std::filesystem;

// The base address, sector size and sector count are spelled out again in the layout strings and
// in the expected error texts ("0x08000000", "4096"), so a change here has to be made there too.
constexpr uint32_t flashStart = 0x08000000;
constexpr size_t sectorSize = 1024, flashSize = 4 * sectorSize;

// Four 1 KB sectors of flash, and the option bytes beside them, which the
// file does not keep.
dfusim::DeviceProfile smallInstrument()
{
    // Only the layout of alternate setting 0 is replaced. With the default layout the flash would
    // hold 131072 bytes, as the scenario cases at the end show, and the 4096-byte contents used
    // here would not match it.
    auto profile = dfusim::DeviceProfile::defaults();
    profile.altSettings[0].layout = "@Internal Flash  /0x08000000/04*001Kg";
    return profile;
}

// The test's name keeps tests apart. The directory is removed before it is created, so files left
// by an earlier run with the same name and seed cannot be taken for kept flash.
fs::path scratchDir (const std::string& name)
{
    auto dir = fs::temp_directory_path()
             / ("dfusim-kept-" + name + "-" + std::to_string (::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all (dir);
    fs::create_directories (dir);
    return dir;
}

// A missing file gives an empty vector, just as an empty file does, so comparing the result with a
// full flash image also fails when the file was never written.
std::vector<uint8_t> fileBytes (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// on return. Existing contents are truncated, and an empty vector leaves a file of 0 bytes.
void writeFile (const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream (path, std::ios::binary).write (reinterpret_cast<const char*> (bytes.data()),
                                                  static_cast<std::streamsize> (bytes.size()));
}

// Copies the half-open range from `from` to `from + length`. Nothing checks the bounds, so the
// caller must keep the sum within the size of `a`.
std::vector<uint8_t> bytesOf (const std::vector<uint8_t>& a, size_t from, size_t length)
{
    return { a.begin() + static_cast<long> (from), a.begin() + static_cast<long> (from + length) };
}

class KeptFlash : public SimTest
{
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        dir = scratchDir (::testing::UnitTest::GetInstance()->current_test_info()->name());
        file = dir / "veltaro.flash";
    }
    void TearDown() override
    {
        // The base class is torn down while the directory still exists, because a device leaving
        // the bus writes its file. Removing the directory first could leave such a write without a
        // place to go.
        SimTest::TearDown();
        fs::remove_all (dir);
    }

    // Plugs in the small instrument holding `contents` (when not empty), its
    // flash kept in `file`.
    dfusim::DeviceId plugIn (const std::vector<uint8_t>& contents = {})
    {
        // The contents go in before keepFlash() because an existing file replaces what the flash
        // holds, while a missing one leaves it alone. Writing them afterwards would overwrite what
        // was loaded from the file.
        const auto id = bus().attach (smallInstrument(), "veltaro");
        if (! contents.empty())
            bus().writeMemory (id, flashStart, contents);
        std::string error;
        // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that
        // has a result. A refused file therefore fails the test but still hands back the id.
        EXPECT_TRUE (bus().keepFlash (id, file.string(), error)) << error;
        return id;
    }

    fs::path dir, file;
};
} // namespace

TEST_F (KeptFlash, AHalfWrittenFlashComesBackAfterAPowerCycleInAFreshBootLoader)
{
    // The two patterns start from different values, so a sector that kept its old bytes can be
    // told from one that was written.
    const auto old = pattern (flashSize, 0x40);
    const auto image = pattern (sectorSize, 0x90);
    const auto first = plugIn (old);
    ASSERT_EQ (host.open(), 0);
    ASSERT_EQ (host.commandAndWait (0x41, flashStart + sectorSize).status, 0);
    ASSERT_EQ (host.commandAndWait (0x41, flashStart + 2 * sectorSize).status, 0);
    // The address pointer is set to sector 1. In DfuSe, block 2 is the first data block and lands
    // at the pointer itself, so the image fills offsets 1024 to 2047.
    ASSERT_EQ (host.commandAndWait (0x21, flashStart + sectorSize).status, 0);
    ASSERT_EQ (host.dnloadAndWait (2, image).state, 5);
    // This 5 is the number of bytes sent, one for the command and four for the address, whereas
    // the 5 on the line before is the state dfuDNLOAD-IDLE. No GETSTATUS follows, and that request
    // is what would start the erase.
    ASSERT_EQ (host.command (0x41, flashStart + 3 * sectorSize), 5); // still in dfuDNLOAD-SYNC when unplugged
    bus().detach (first);
    host.close();

    // Expected by offset: 0 to 1023 old, 1024 to 2047 the image, 2048 to 3071 erased to 0xFF, 3072
    // to 4095 old.
    std::vector<uint8_t> left = old;
    std::copy (image.begin(), image.end(), left.begin() + sectorSize);
    std::fill (left.begin() + 2 * sectorSize, left.begin() + 3 * sectorSize, 0xFF);
    EXPECT_EQ (fileBytes (file), left) << "old, written, erased, old: the command never ran";
    EXPECT_EQ (std::distance (fs::directory_iterator (dir), fs::directory_iterator()), 1) << "no temporary file left";

    // No contents are passed, so whatever the second instrument holds can only have come from the
    // file.
    const auto second = plugIn();
    EXPECT_NE (second, first);
    const auto s = bus().snapshot (second);
    EXPECT_TRUE (s.attached);
    EXPECT_EQ (s.state, dfusim::DfuState::dfuIDLE);
    EXPECT_EQ (s.status, dfusim::DfuStatus::OK);
    // The last run left the pointer at sector 1. Finding it at the start of flash shows that the
    // file carries the memory but not the state of the boot loader.
    EXPECT_EQ (s.addressPointer, flashStart);
    EXPECT_EQ (bus().readMemory (second, flashStart, flashSize), left);
    ASSERT_EQ (host.open(), 0);
    std::vector<uint8_t> read;
    ASSERT_EQ (host.commandAndWait (0x21, flashStart + sectorSize).status, 0);
    // Setting the address leaves the device in dfuDNLOAD-IDLE, where an upload is not allowed. The
    // abort returns it to dfuIDLE and keeps the pointer for the upload.
    ASSERT_EQ (host.abort(), 0);
    ASSERT_EQ (host.upload (2, sectorSize, read), int (sectorSize));
    EXPECT_EQ (read, image) << "a host reads back what the last run wrote";
}

TEST_F (KeptFlash, TheWholeFlashIsWrittenBackWheneverAProgramEndsItsUseOfTheDevice)
{
    struct Case
    {
        const char* when;
        // The action that ends the use of the device. It gets the host and the device id because
        // some endings come from the host's requests and others from the bus.
        std::function<void (SimHost&, dfusim::DeviceId)> end;
    };
    const Case cases[] = {
        { "unplugged by the test", [] (SimHost&, dfusim::DeviceId id) { dfusim::SimBus::instance().detach (id); } },
        { "unplugged by a fault",
          [] (SimHost& h, dfusim::DeviceId id) {
              dfusim::Fault unplug;
              unplug.kind = dfusim::FaultKind::Unplug;
              dfusim::SimBus::instance().inject (id, unplug);
              // The injected unplug shows at the next request, so this GETSTATUS is needed to make
              // it happen.
              EXPECT_EQ (h.getStatus().result, LIBUSB_ERROR_NO_DEVICE);
          } },
        { "libusb_exit while attached", [] (SimHost& h, dfusim::DeviceId) { h.close(); } },
        { "left DFU",
          [] (SimHost& h, dfusim::DeviceId id) {
              // A download of zero length ends the transfer, and the GETSTATUS after it starts
              // manifestation (state 7, dfuMANIFEST). The device then leaves the bus by itself.
              EXPECT_EQ (h.dnload (2, {}), 0);
              EXPECT_EQ (h.getStatus().state, 7);
              EXPECT_FALSE (dfusim::SimBus::instance().snapshot (id).attached);
          } },
        { "the bus reset", [] (SimHost&, dfusim::DeviceId) { dfusim::SimBus::instance().reset(); } },
    };
    const auto block = pattern (16, 0x21);
    for (const Case& c : cases)
    {
        // The bus is reset before the file is removed, because a reset can itself write the file
        // of a device still attached. In the other order, the next plugIn() could load the flash
        // of the case before.
        resetBus();
        fs::remove (file);
        const auto id = plugIn();
        ASSERT_EQ (host.open(), 0) << c.when;
        ASSERT_EQ (host.commandAndWait (0x21, flashStart + 2 * sectorSize).status, 0) << c.when;
        ASSERT_EQ (host.dnloadAndWait (2, block).state, 5) << c.when;
        EXPECT_FALSE (fs::exists (file)) << c.when << ": written before the program ended its use";
        c.end (host, id);
        // In the libusb_exit case this is the second close() in a row, so SimHost::close() has to
        // put up with being called when already closed.
        host.close();

        // The flash began without a file or contents, so it is 0xFF throughout except for the 16
        // bytes at offsets 2048 to 2063. The comparison covers all 4096 bytes, not just the block
        // written.
        std::vector<uint8_t> want (flashSize, 0xFF);
        std::copy (block.begin(), block.end(), want.begin() + 2 * sectorSize);
        EXPECT_EQ (fileBytes (file), want) << c.when;
    }
}

TEST_F (KeptFlash, ADeviceThatLeftTheBusWritesItsFileNoMore)
{
    const auto first = plugIn (std::vector<uint8_t> (flashSize, 0x11));
    ASSERT_EQ (host.open(), 0); // a program that keeps its context across the unplug
    bus().detach (first);
    EXPECT_EQ (fileBytes (file), std::vector<uint8_t> (flashSize, 0x11));
    // What a device plugged in since (in this run or the next) has made of it.
    writeFile (file, std::vector<uint8_t> (flashSize, 0x22));
    // libusb_exit writes back the flash of attached devices, as the test above shows. If it still
    // counted the detached one, the 0x11 bytes would replace the newer 0x22 bytes.
    host.close(); // libusb_exit
    EXPECT_EQ (fileBytes (file), std::vector<uint8_t> (flashSize, 0x22));
}

TEST_F (KeptFlash, WithoutAFileTheInstrumentIsFreshAndTheFileAppearsWhenItLeaves)
{
    const auto id = bus().attach (smallInstrument(), "veltaro");
    // Two bytes are set before keepFlash(), so the test can tell a flash left alone from one
    // cleared because no file was found.
    bus().fillMemory (id, flashStart, 2, 0x5A);
    std::string error;
    ASSERT_TRUE (bus().keepFlash (id, file.string(), error)) << error;
    EXPECT_FALSE (fs::exists (file));
    std::vector<uint8_t> want (flashSize, 0xFF);
    want[0] = want[1] = 0x5A;
    EXPECT_EQ (bus().readMemory (id, flashStart, flashSize), want) << "the contents set before stay";
    bus().detach (id);
    EXPECT_EQ (fileBytes (file), want);
}

TEST_F (KeptFlash, AFileThatCannotBeTheFlashIsRefusedWithItsReasonAndLeftAsItWas)
{
    struct Case
    {
        const char* what;
        std::function<void (const fs::path&)> make;
        std::string error;
    };
    // The same path as `file`, as text, because the expected messages quote it in full.
    const std::string path = (dir / "veltaro.flash").string();
    const Case cases[] = {
        { "short", [] (const fs::path& p) { writeFile (p, std::vector<uint8_t> (100, 0x33)); },
          "the flash file '" + path + "' holds 100 bytes, but the flash (from 0x08000000) holds 4096" },
        { "long", [] (const fs::path& p) { writeFile (p, std::vector<uint8_t> (flashSize + 1, 0x33)); },
          "the flash file '" + path + "' holds 4097 bytes, but the flash (from 0x08000000) holds 4096" },
        { "empty", [] (const fs::path& p) { writeFile (p, {}); },
          "the flash file '" + path + "' holds 0 bytes, but the flash (from 0x08000000) holds 4096" },
        { "a folder", [] (const fs::path& p) { fs::create_directory (p); },
          "cannot read the flash file '" + path + "': not a regular file" },
    };
    for (const Case& c : cases)
    {
        resetBus();
        // remove_all rather than remove, so that whatever the case before put at this path goes,
        // be it a file or a folder.
        fs::remove_all (file);
        c.make (file);
        const auto before = fs::is_regular_file (file) ? fileBytes (file) : std::vector<uint8_t> {};
        const auto id = bus().attach (smallInstrument(), "veltaro");
        // The fill differs from the 0x33 in the files, so even a partly loaded file would show in
        // the memory check below.
        bus().fillMemory (id, flashStart, flashSize, 0x44);
        std::string error;
        EXPECT_FALSE (bus().keepFlash (id, file.string(), error)) << c.what;
        EXPECT_EQ (error, c.error) << c.what;
        EXPECT_EQ (bus().readMemory (id, flashStart, flashSize), std::vector<uint8_t> (flashSize, 0x44)) << c.what;
        // Leaving the bus is when a kept flash would be written. After a refusal the device must
        // not be tied to the file, so the bytes have to be the same afterwards.
        bus().detach (id);
        if (fs::is_regular_file (file))
        {
            EXPECT_EQ (fileBytes (file), before) << c.what << ": overwritten";
        }
    }
}

TEST_F (KeptFlash, AScenarioKeepsAFlashBesideItOverItsFillAndComesBackAsLeftWhenPluggedInAgain)
{
    writeFile (file, pattern (flashSize, 0x70));
    // The flash file is named relative to the scenario and is found beside it, which makes it
    // `file`. The flash line stands before the alt line that sets the 4096-byte layout, so its
    // size is judged by the final layout.
    std::ofstream (dir / "s.txt") << "timescale 0\n"
                                     "device veltaro\n"
                                     "flash veltaro veltaro.flash\n"
                                     "alt veltaro \"@Internal Flash  /0x08000000/04*001Kg\"\n"
                                     "fill veltaro 0x08000000 4096 0x00\n"
                                     "detach veltaro request=3\n"
                                     "attach veltaro request=4\n";
    Scenario scenario;
    std::string error;
    ASSERT_TRUE (Scenario::load ((dir / "s.txt").string(), scenario, error)) << error;
    scenario.applyTo (bus());
    const auto first = bus().deviceNamed ("veltaro");
    EXPECT_EQ (bus().readMemory (first, flashStart, flashSize), pattern (flashSize, 0x70)) << "the file wins over fill";

    ASSERT_EQ (host.open(), 0);
    // Requests are counted from here: the erase command is 1, the GETSTATUS that starts the erase
    // is 2, and the next two are 3 and 4, where the scenario detaches and attaches.
    ASSERT_EQ (host.command (0x41, flashStart), 5);
    ASSERT_EQ (host.getStatus().state, 4); // the erase runs
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_NO_DEVICE) << "unplugged before request 3";
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_NO_DEVICE) << "plugged in again before request 4: a new device";
    const auto second = bus().deviceNamed ("veltaro");
    ASSERT_NE (second, first);
    // The erase had been started before the unplug, so sector 0 is expected as 0xFF and the other
    // three sectors still hold the file's pattern.
    auto left = pattern (flashSize, 0x70);
    std::fill (left.begin(), left.begin() + sectorSize, 0xFF);
    EXPECT_EQ (bus().readMemory (second, flashStart, flashSize), left);
    EXPECT_EQ (bus().snapshot (second).state, dfusim::DfuState::dfuIDLE);
    EXPECT_EQ (bytesOf (fileBytes (file), 0, sectorSize), std::vector<uint8_t> (sectorSize, 0xFF));
}

TEST_F (KeptFlash, AScenarioWithABadFlashLineOrFileIsRejectedWithItsLineNumber)
{
    writeFile (dir / "short.flash", std::vector<uint8_t> (100, 0));
    // 64 * 2048 is 131072 bytes, the size of the default flash. The file would fit if a later alt
    // line did not shrink the flash to 4096 bytes.
    writeFile (dir / "f0.flash", std::vector<uint8_t> (64 * 2048, 0));
    struct Case { std::string text; std::string error; };
    // An empty error means that the scenario must load. A size mismatch is reported at the flash
    // line even when the layout comes from a later alt line, and a file that does not exist yet is
    // accepted.
    const Case cases[] = {
        { "device v\nflash v", "line 2: flash needs one file" },
        { "device v\nflash v a b", "line 2: flash needs one file" },
        { "device v\nflash v a\nflash v b", "line 3: the flash of 'v' is kept in a file already" },
        { "flash v a", "line 1: unknown device 'v'" },
        { "device v\nflash v short.flash",
          "line 2: the flash file '" + (dir / "short.flash").string()
              + "' holds 100 bytes, but the flash (from 0x08000000) holds 131072" },
        { "device v\nflash v f0.flash\nalt v \"@Internal Flash  /0x08000000/04*001Kg\"",
          "line 2: the flash file '" + (dir / "f0.flash").string()
              + "' holds 131072 bytes, but the flash (from 0x08000000) holds 4096" },
        { "device v\nalt v \"@Broken\"\nflash v x.flash", "line 3: 'v' has no flash to keep" },
        { "device v\nflash v not-yet.flash", "" },
    };
    for (const Case& c : cases)
    {
        std::ofstream (dir / "s.txt", std::ios::trunc) << c.text;
        Scenario scenario;
        std::string error;
        // The return value and the message are checked apart, so a load that succeeds must also
        // leave `error` empty.
        EXPECT_EQ (Scenario::load ((dir / "s.txt").string(), scenario, error), c.error.empty()) << c.text;
        EXPECT_EQ (error, c.error) << c.text;
    }
}
