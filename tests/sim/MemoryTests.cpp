// The memories behind the layout strings: how the device reads its layouts,
// and erase, write, read and protection through DFU requests.

#include "MemoryLayout.h"
#include "SimHost.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace simtest;
using dfusim::DeviceProfile;

namespace
{
std::string groups (const std::string& layout)
{
    std::string out;
    char buffer[64];
    for (const auto& g : dfusim::MemoryLayout::parse (layout))
    {
        std::snprintf (buffer, sizeof (buffer), "%s%08X:%u*%u/%u", out.empty() ? "" : " ", g.address, g.count, g.size, g.access);
        out += buffer;
    }
    return out;
}

constexpr uint32_t flash = 0x08000000;
} // namespace

TEST (MemoryLayout, DeviceReadsSegmentsGroupsUnitsAndTypes)
{
    struct Case { const char* layout; const char* expected; };
    const Case cases[] = {
        { "@Internal Flash  /0x08000000/064*0002Kg", "08000000:64*2048/7" },
        { "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
          "08000000:4*16384/7 08010000:1*65536/7 08020000:7*131072/7" },
        { "@Option Bytes  /0x1FFFF800/01*016 e", "1FFFF800:1*16/5" },            // ' ' means bytes
        { "@OTP Memory /0x1FFF7800/01*512 e,01*016 e", "1FFF7800:1*512/5 1FFF7A00:1*16/5" },
        { "@Mem /0x08000000/02*016Kg/0x20000000/01*064Ka", "08000000:2*16384/7 20000000:1*65536/1" },
        { "@Flash /0x08000000/01*001Mg", "08000000:1*1048576/7" },
        { "@Flash /0x08000000/256*128Bg", "08000000:256*128/7" },
        { "@Flash /0x08000000/02*001Ka,62*001Kg", "08000000:2*1024/1 08000800:62*1024/7" },
        { "@Internal Flash /0x08000000/1536*128g", "08000000:1536*128/7" },          // no unit: bytes (L0)
        { "@Flash /0x08000000/4*512a,62*1Kg/0x1FF80000/1*32e", "08000000:4*512/1 08000800:62*1024/7 1FF80000:1*32/5" },
        { "@Flash /0x08000000/64*2gg", "" },                                     // 'g' is no unit
        { "@Flash /0x08000000/64*02Kg,junk", "08000000:64*2048/7" },             // keeps what came before
        { "@Flash /0x08000000/64*2Xg", "" },                                     // unknown unit
        { "@Flash /0x08000000/64*2Kz", "" },                                     // unknown type
        { "Flash /0x08000000/64*02Kg", "" },                                     // no '@'
        { "@Flash 64*02Kg", "" },                                                // no '/'
        { "@Flash /64*02Kg", "" },                                               // no segment head
        { "@Flash /0xFFFFF000/02*004Kg", "" },                                   // past 4 GiB
    };
    for (const Case& c : cases)
        EXPECT_EQ (groups (c.layout), c.expected) << c.layout;
}

using Memory = SimTest;

TEST_F (Memory, ErasedFlashReadsFFAndWrittenBlocksReadBack)
{
    const auto id = attachAndOpen();
    EXPECT_EQ (bus().readMemory (id, flash, 4), (std::vector<uint8_t> { 0xFF, 0xFF, 0xFF, 0xFF }));
    ASSERT_EQ (host.commandAndWait (0x21, flash + 0x800).state, 5);
    // Blocks land at pointer + (wBlockNum - 2) x wTransferSize.
    ASSERT_EQ (host.dnloadAndWait (2, pattern (2048, 1)).state, 5);
    ASSERT_EQ (host.dnloadAndWait (3, pattern (100, 2)).state, 5);
    ASSERT_EQ (host.abort(), 0);
    EXPECT_EQ (bus().readMemory (id, flash + 0x800, 2048), pattern (2048, 1));
    EXPECT_EQ (bus().readMemory (id, flash + 0x1000, 100), pattern (100, 2));

    std::vector<uint8_t> read;
    EXPECT_EQ (host.upload (3, 100, read), 100);
    EXPECT_EQ (read, pattern (100, 2));
    EXPECT_EQ (host.upload (2, 2048, read), 2048);
    EXPECT_EQ (read, pattern (2048, 1));
}

TEST_F (Memory, ProgrammingWithoutEraseOnlyClearsBits)
{
    const auto id = attachAndOpen();
    bus().writeMemory (id, flash, { 0xF0, 0x0F, 0x55 });
    ASSERT_EQ (host.commandAndWait (0x21, flash).state, 5);
    ASSERT_EQ (host.dnloadAndWait (2, { 0x3C, 0xFF, 0xAA }).state, 5);
    EXPECT_EQ (bus().readMemory (id, flash, 3), (std::vector<uint8_t> { 0x30, 0x0F, 0x00 }));
}

TEST_F (Memory, EraseClearsExactlyThePageOrSectorHoldingTheAddress)
{
    struct Case { DeviceProfile profile; uint32_t address; uint32_t start; uint32_t size; };
    const Case cases[] = {
        { DeviceProfile::defaults(), flash + 0x0FFF, flash + 0x0800, 0x800 },
        { DeviceProfile::f4(), flash + 0x4000, flash + 0x4000, 0x4000 },
        { DeviceProfile::f4(), flash + 0x1FFFF, flash + 0x10000, 0x10000 },
        { DeviceProfile::f4(), flash + 0x20000, flash + 0x20000, 0x20000 },
        { DeviceProfile::l0(), flash + 0x80, flash + 0x80, 0x80 },          // 128-byte pages, written without a unit
        { DeviceProfile::l0(), flash + 0x17FFF, flash + 0x17F80, 0x80 },    // the last page of bank 1
        { DeviceProfile::readOnlyFirst(), flash + 0x3000, flash + 0x3000, 0x400 },
    };
    for (const Case& c : cases)
    {
        resetBus();
        const auto id = attachAndOpen (c.profile);
        bus().fillMemory (id, c.start - 1, c.size + 2, 0x00);
        ASSERT_EQ (host.commandAndWait (0x41, c.address).state, 5);
        EXPECT_EQ (bus().readMemory (id, c.start, c.size), std::vector<uint8_t> (c.size, 0xFF)) << c.profile.family;
        EXPECT_EQ (bus().readMemory (id, c.start - 1, 1), std::vector<uint8_t> { 0x00 }) << "byte before the sector";
        EXPECT_EQ (bus().readMemory (id, c.start + c.size, 1), std::vector<uint8_t> { 0x00 }) << "byte after the sector";
        host.close();
    }
}

TEST_F (Memory, MassEraseClearsEveryErasableSectorOfTheAlternateSetting)
{
    const auto id = attachAndOpen();
    bus().fillMemory (id, flash, 64 * 2048, 0x00);
    bus().fillMemory (id, 0x1FFFF800, 16, 0x00);
    ASSERT_EQ (host.dnloadAndWait (0, { 0x41 }).state, 5);
    EXPECT_EQ (bus().readMemory (id, flash, 64 * 2048), std::vector<uint8_t> (64 * 2048, 0xFF));
    EXPECT_EQ (bus().readMemory (id, 0x1FFFF800, 16), std::vector<uint8_t> (16, 0x00)) << "option bytes are another memory";
    EXPECT_EQ (bus().snapshot (id).massErases, 1);
}

TEST_F (Memory, WriteProtectedSectorsSilentlyIgnoreEraseAndWrite)
{
    auto profile = DeviceProfile::defaults();
    profile.writeProtected = { flash + 0x800 };
    const auto id = attachAndOpen (profile);
    bus().writeMemory (id, flash + 0x800, { 0x12, 0x34 });
    bus().writeMemory (id, flash, { 0x12, 0x34 });

    EXPECT_EQ (host.commandAndWait (0x41, flash + 0x800).status, 0);
    EXPECT_EQ (host.commandAndWait (0x41, flash).status, 0);
    EXPECT_EQ (host.commandAndWait (0x21, flash + 0x7FE).status, 0);
    const auto written = host.dnloadAndWait (2, { 0x00, 0x00, 0x00, 0x00 });
    EXPECT_EQ (written.state, 5);
    EXPECT_EQ (written.status, 0);
    EXPECT_EQ (bus().readMemory (id, flash, 2), (std::vector<uint8_t> { 0xFF, 0xFF })) << "unprotected page erased";
    EXPECT_EQ (bus().readMemory (id, flash + 0x7FE, 2), (std::vector<uint8_t> { 0x00, 0x00 }));
    EXPECT_EQ (bus().readMemory (id, flash + 0x800, 2), (std::vector<uint8_t> { 0x12, 0x34 })) << "protected page unchanged";

    EXPECT_TRUE (bus().setWriteProtected (id, flash + 0x800, false));
    EXPECT_EQ (host.commandAndWait (0x41, flash + 0x800).status, 0);
    EXPECT_EQ (bus().readMemory (id, flash + 0x800, 2), (std::vector<uint8_t> { 0xFF, 0xFF }));
}

TEST_F (Memory, AddressesOutsideTheMemoryOrAgainstItsTypeGiveErrTarget)
{
    auto profile = DeviceProfile::defaults();
    profile.altSettings[0].layout = "@Flash /0x08000000/02*001Ka,62*001Kg";
    struct Case { const char* what; uint16_t block; std::vector<uint8_t> data; uint32_t pointer; };
    const Case cases[] = {
        { "set address below the flash", 0, { 0x21, 0xFF, 0xFF, 0xFF, 0x07 }, flash },
        { "set address past the flash", 0, { 0x21, 0x00, 0x00, 0x01, 0x08 }, flash },
        { "erase past the flash", 0, { 0x41, 0x00, 0x00, 0x01, 0x08 }, flash },
        { "erase of a read-only sector", 0, { 0x41, 0x00, 0x00, 0x00, 0x08 }, flash },
        { "write into a read-only sector", 2, { 1, 2, 3 }, flash },
        { "write running past the end", 2, std::vector<uint8_t> (16), flash + 0xFFF8 },
        { "write at the pointer of a later block", 40, { 1 }, flash },
    };
    for (const Case& c : cases)
    {
        resetBus();
        attachAndOpen (profile);
        if (c.pointer != flash)
        {
            ASSERT_EQ (host.commandAndWait (0x21, c.pointer).status, 0);
        }
        const auto s = host.dnloadAndWait (c.block, c.data);
        EXPECT_EQ (s.state, 10) << c.what;
        EXPECT_EQ (s.status, 1) << c.what;
        host.close();
    }
}

TEST_F (Memory, UploadGivesTheCommandListAndRefusesAddressesOutside)
{
    const auto id = attachAndOpen();
    std::vector<uint8_t> read;
    EXPECT_EQ (host.upload (0, 2048, read), 4);
    EXPECT_EQ (read, (std::vector<uint8_t> { 0x00, 0x21, 0x41, 0x92 }));
    EXPECT_EQ (bus().snapshot (id).state, dfusim::DfuState::dfuIDLE) << "a short frame ends the upload";
    EXPECT_EQ (host.upload (1, 16, read), LIBUSB_ERROR_PIPE);
    EXPECT_EQ (host.clrStatus(), 0);
    EXPECT_EQ (host.upload (2 + 64, 16, read), LIBUSB_ERROR_PIPE) << "block 66 lies past the 128 KB flash";
    EXPECT_EQ (host.getStatus().status, 1);
}

TEST_F (Memory, EachAlternateSettingReachesItsOwnMemory)
{
    const auto id = bus().attach();
    ASSERT_EQ (host.open (0, 1), 0);
    EXPECT_EQ (host.commandAndWait (0x21, flash).status, 1) << "flash is not option bytes";
    EXPECT_EQ (host.clrStatus(), 0);
    EXPECT_EQ (host.commandAndWait (0x21, 0x1FFFF800).status, 0);
    EXPECT_EQ (host.dnloadAndWait (2, { 0xAA, 0x55 }).status, 0);
    EXPECT_EQ (bus().readMemory (id, 0x1FFFF800, 2), (std::vector<uint8_t> { 0xAA, 0x55 }));
    EXPECT_EQ (host.commandAndWait (0x41, 0x1FFFF800).status, 1) << "'e' memory cannot be erased";
}

TEST_F (Memory, ReadProtectionRefusesMemoryCommandsWithErrVendor)
{
    auto profile = DeviceProfile::defaults();
    profile.readProtected = true;
    const auto id = attachAndOpen (profile);
    bus().fillMemory (id, flash, 4, 0x00);
    const auto erase = host.commandAndWait (0x41, flash);
    EXPECT_EQ (erase.state, 10);
    EXPECT_EQ (erase.status, 11);
    EXPECT_EQ (bus().readMemory (id, flash, 1), std::vector<uint8_t> { 0x00 });
}

TEST_F (Memory, AdvertisedLayoutAndSimulatedMemoryCanDiffer)
{
    auto profile = DeviceProfile::defaults();
    profile.altSettings[0].layout = "@Internal Flash  /0x08000000/64*2 g";
    profile.altSettings[0].memoryLayout = "@Internal Flash  /0x08000000/64*02Kg";
    const auto id = attachAndOpen (profile);
    EXPECT_EQ (host.commandAndWait (0x21, flash + 0x1000).status, 0);
    EXPECT_EQ (host.dnloadAndWait (2, { 0x00 }).status, 0);
    EXPECT_EQ (bus().readMemory (id, flash + 0x1000, 1), std::vector<uint8_t> { 0x00 });
}

TEST_F (Memory, RawAccessCoversWholeMemoriesOnlyAndDumpsOneFilePerSegment)
{
    const auto id = bus().attach (DeviceProfile::defaults(), "unit");
    EXPECT_TRUE (bus().writeMemory (id, flash + 0x1FFFE, { 1, 2 }));
    EXPECT_FALSE (bus().writeMemory (id, flash + 0x1FFFF, { 1, 2 })) << "runs past the flash";
    EXPECT_TRUE (bus().readMemory (id, flash + 0x20000, 1).empty());
    EXPECT_TRUE (bus().readMemory (99, flash, 1).empty()) << "unknown device";

    const auto dir = std::filesystem::temp_directory_path() / ("dfusim-dump-" + std::to_string (::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all (dir);
    ASSERT_TRUE (bus().dumpMemory (id, dir.string()));
    EXPECT_EQ (std::filesystem::file_size (dir / "unit-08000000.bin"), 64u * 2048u);
    EXPECT_EQ (std::filesystem::file_size (dir / "unit-1FFFF800.bin"), 16u);
    std::ifstream in (dir / "unit-08000000.bin", std::ios::binary);
    in.seekg (0x1FFFE);
    EXPECT_EQ (in.get(), 1);
    EXPECT_EQ (in.get(), 2);
    std::filesystem::remove_all (dir);
}

TEST_F (Memory, ReadUnprotectMassErasesAndResetsOffTheBus)
{
    auto profile = DeviceProfile::defaults();
    profile.readProtected = true;
    const auto id = attachAndOpen (profile);
    bus().fillMemory (id, flash, 64 * 2048, 0x00);
    ASSERT_EQ (host.dnload (0, { 0x92 }), 1);
    EXPECT_EQ (host.getStatus().state, 4);
    EXPECT_EQ (host.getStatus().result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE (bus().isAttached (id));
    EXPECT_EQ (bus().readMemory (id, flash, 64 * 2048), std::vector<uint8_t> (64 * 2048, 0xFF));
}
