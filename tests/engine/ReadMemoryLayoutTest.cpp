// Reading the layout string from the boot loader's DFU interface.

#include "EngineTestSupport.h"

using namespace enginetest;

namespace
{
class ReadMemoryLayout : public SimBusTest
{
protected:
    // An opened updater on a device advertising `layout` (with 128 KB of real
    // flash behind it, whatever the text says).
    std::unique_ptr<STM32USBUpdater> openWith (dfusim::DeviceProfile profile)
    {
        if (profile.altSettings[0].memoryLayout.empty())
            profile.altSettings[0].memoryLayout = "@Internal Flash  /0x08000000/64*02Kg";
        id = bus.attach (profile);
        auto updater = std::make_unique<STM32USBUpdater>();
        EXPECT_EQ (updater->findDevice(), 1);
        EXPECT_EQ (updater->openDevice(), 0);
        return updater;
    }
    dfusim::DeviceId id = 0;
};
} // namespace

TEST_F (ReadMemoryLayout, TheStringOfTheFirstAlternateSettingBecomesTheSectorList)
{
    auto updater = openWith (dfusim::DeviceProfile::f4());
    bus.clearTranscript();
    EXPECT_EQ (updater->readMemoryLayout(), 0);
    ASSERT_EQ (updater->sectors.size(), 3u);
    EXPECT_EQ (updater->sectors[2].address, 0x08020000u);
    EXPECT_EQ (updater->sectors[2].size, 131072u);
    EXPECT_EQ (updater->sectors[2].count, 7);
    expectTranscript (bus.transcript (id), Expected().layout (4, dfusim::DeviceProfile::f4().altSettings[0].layout).lines);
}

TEST_F (ReadMemoryLayout, AStringThatCannotBeReadFailsWithItsText)
{
    {
        SCOPED_TRACE ("stalled");
        auto updater = openWith (dfusim::DeviceProfile::defaults());
        bus.inject (id, fault (dfusim::FaultKind::StringFails, dfusim::RequestKind::GetDescriptor));
        EXPECT_EQ (updater->readMemoryLayout(), -1);
        EXPECT_EQ (updater->message, juce::String ("Guru meditation 0x232."));
        EXPECT_TRUE (updater->sectors.empty());
    }
    {
        SCOPED_TRACE ("no string");
        bus.reset();
        auto profile = dfusim::DeviceProfile::defaults();
        profile.altSettings[0].noString = true;
        auto updater = openWith (profile);
        EXPECT_EQ (updater->layoutStringIndex, 0);
        EXPECT_EQ (updater->readMemoryLayout(), -1);
        EXPECT_EQ (updater->message, juce::String ("Guru meditation 0x232."));
    }
}

TEST_F (ReadMemoryLayout, GroupsBeyondWhatTheStringDescriptorCarriesAreNotSeen)
{
    // 29 characters of header and segment, then fifteen 9-character groups:
    // a descriptor carries 126 characters, so ten whole groups arrive and the
    // eleventh is cut inside its type letter.
    std::string layout = "@Internal Flash  /0x08000000/";
    for (int i = 0; i < 15; ++i)
        layout += "01*002Kg,";
    auto updater = openWith (profileWithLayout (layout));

    EXPECT_EQ (updater->readMemoryLayout(), 0);
    ASSERT_EQ (updater->sectors.size(), 10u);
    EXPECT_EQ (updater->sectors.back().address, 0x08000000u + 9 * 2048);
}

TEST_F (ReadMemoryLayout, ALayoutThatDescribesNoRealMemoryEndsTheUpdateRightAfterItIsRead)
{
    const char* const layouts[] = {
        "@Internal Flash /0x08000000/64*02Kg/0x08000000/1*0Kg",   // sectors of no size
        "@Internal Flash /0x08000000/64*02Kg/0x08000000/0*128Kg", // a group without sectors
        "@Internal Flash /0x08010000/32*02Kg/0x08000000/32*02Kg", // segments in descending order
        "@Internal Flash /0x108000000/64*02Kg",                   // an address beyond 32 bits
        "@Internal Flash /0x08000000/70000*1Kg",                  // a count beyond 16 bits
        "@Internal Flash /0x08000000/1*4194304Kg",                // a sector of 4 GB
    };
    for (const char* layout : layouts)
    {
        SCOPED_TRACE (layout);
        bus.reset();
        bus.setTimeScale (0.0);
        auto profile = profileWithLayout (layout);
        profile.altSettings[0].memoryLayout = "@Internal Flash  /0x08000000/64*02Kg";
        id = bus.attach (profile);

        STM32USBUpdater updater;
        updater.findDevice();
        const UpdateRun run = runUpdate (updater);

        EXPECT_EQ (run.end, UpdatePhase::Failed);
        EXPECT_EQ (run.failedIn(), UpdatePhase::Initialising);
        EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x232."));
        expectTranscript (bus.transcript (id), Expected().initialise (4, layout).lines);
    }
}
