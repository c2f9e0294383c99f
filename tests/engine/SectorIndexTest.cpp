// Which sector group an address falls in, and what the erase and programming
// steps do with an address that falls in none.

#include "EngineTestSupport.h"

#include "FirmwarePayload.h"

using namespace enginetest;

namespace
{
constexpr size_t none = 4; // the size of the list below: no group holds the address
const std::vector<Sector> f4WithRam = { { 0x08000000, 16384, 4, 'g' },
                                        { 0x08010000, 65536, 1, 'g' },
                                        { 0x08020000, 131072, 7, 'g' },
                                        { 0x20000000, 65536, 1, 'g' } };
} // namespace

TEST (SectorIndex, AnAddressBelongsToTheGroupThatHoldsItAndToNoneBelowInAGapOrPastTheLast)
{
    dfusim::SimBus::instance().reset();
    STM32USBUpdater updater;
    updater.sectors = f4WithRam;

    const std::pair<uint32_t, size_t> table[] = {
        { 0x00000000, none }, { 0x07FFFFFF, none }, // below the first group
        { 0x08000000, 0 },    { 0x0800FFFF, 0 },    { 0x08010000, 1 }, { 0x0801FFFF, 1 },
        { 0x08020000, 2 },    { 0x080FFFFF, 2 },                       // the last byte of the flash
        { 0x08100000, none }, { 0x1FFFFFFF, none }, // the gap before the next segment
        { 0x20000000, 3 },    { 0x2000FFFF, 3 },
        { 0x20010000, none }, { 0xFFFFFFFF, none }, // past the last group
    };
    for (auto [address, index] : table)
        EXPECT_EQ (updater.sectorIndexFor (address), index) << std::hex << address;

    // A group that ends at the top of the address space holds its last byte.
    updater.sectors = { { 0xFFFF0000, 65536, 1, 'g' } };
    EXPECT_EQ (updater.sectorIndexFor (0xFFFFFFFF), 0u);
    EXPECT_EQ (updater.sectorIndexFor (0xFFFEFFFF), 1u);

    // Groups without sectors or bytes hold nothing, wherever they start.
    updater.sectors = { { 0x08000000, 0, 64, 'g' }, { 0x08000000, 2048, 0, 'g' } };
    EXPECT_EQ (updater.sectorIndexFor (0x08000000), 2u);

    updater.sectors.clear();
    EXPECT_EQ (updater.sectorIndexFor (0x08000000), 0u);
}

namespace
{
// The erase and programming steps called on their own, on sector lists the
// layout reader would not give (a gap within the image, no group at all):
// the lookup is their last defence against stepping by a guess.
class StepsOutsideTheGroups : public SimBusTest
{
protected:
    struct Steps
    {
        UpdatePhase end;
        int calls;
    };

    // Calls the step of `phase` until it hands on, at most `maxCalls` times,
    // from position 0 on an opened device; the transcript starts after the open.
    Steps run (STM32USBUpdater& updater, UpdatePhase phase, int maxCalls = 16)
    {
        bus.setTimeScale (0.0);
        id = bus.attach();
        EXPECT_EQ (updater.findDevice(), 1);
        EXPECT_EQ (updater.openDevice(), 0);
        bus.clearTranscript();
        updater.position = 0;
        double progress = 0.0;
        Steps steps { phase, 0 };
        while (steps.end == phase && steps.calls < maxCalls)
        {
            steps.end = updater.step (phase, progress);
            ++steps.calls;
        }
        return steps;
    }
    dfusim::DeviceId id = 0;
};

// Two 2 KB sectors, a gap, two more: 8 KB of image reach the gap after 4 KB.
const std::vector<Sector> gapAfter4K = { { 0x08000000, 2048, 2, 'g' }, { 0x08010000, 2048, 2, 'g' } };
} // namespace

TEST_F (StepsOutsideTheGroups, TheErasePassStopsAtTheFirstAddressNoGroupHoldsWithoutErasingIt)
{
    {
        SCOPED_TRACE ("a gap within the image");
        STM32USBUpdater updater;
        updater.sectors = gapAfter4K;
        updater.imageSize = 8192;
        const Steps steps = run (updater, UpdatePhase::Erasing);
        EXPECT_EQ (steps.end, UpdatePhase::Failed);
        EXPECT_EQ (steps.calls, 3);
        EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x300."));
        expectTranscript (bus.transcript (id), Expected().erase (0x08000000).erase (0x08000800).lines);
    }
    {
        SCOPED_TRACE ("no group at all");
        bus.reset();
        STM32USBUpdater updater;
        updater.imageSize = 8192;
        const Steps steps = run (updater, UpdatePhase::Erasing);
        EXPECT_EQ (steps.end, UpdatePhase::Failed);
        EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x300."));
        expectTranscript (bus.transcript (id), {});
    }
}

TEST_F (StepsOutsideTheGroups, ProgrammingStopsAtTheFirstAddressNoGroupHoldsAndNeverSendsAnEmptyBlock)
{
    {
        SCOPED_TRACE ("a gap within the image");
        STM32USBUpdater updater;
        updater.sectors = gapAfter4K;
        updater.imageSize = 8192;
        const Steps steps = run (updater, UpdatePhase::Programming);
        EXPECT_EQ (steps.end, UpdatePhase::Failed);
        EXPECT_EQ (steps.calls, 3);
        EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x410."));
        expectTranscript (bus.transcript (id), Expected()
                                                   .block (0x08000000, firmwareImage, 2048)
                                                   .block (0x08000800, firmwareImage + 2048, 2048)
                                                   .lines);
    }
    {
        SCOPED_TRACE ("no group at all");
        bus.reset();
        STM32USBUpdater updater;
        updater.imageSize = 8192;
        EXPECT_EQ (run (updater, UpdatePhase::Programming).end, UpdatePhase::Failed);
        EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x410."));
        expectTranscript (bus.transcript (id), {});
    }
    {
        // Nothing left to write: a block of no bytes would make the boot
        // loader leave DFU mode.
        SCOPED_TRACE ("an empty image");
        bus.reset();
        STM32USBUpdater updater;
        updater.sectors = gapAfter4K;
        updater.imageSize = 0;
        EXPECT_EQ (run (updater, UpdatePhase::Programming).end, UpdatePhase::Failed);
        EXPECT_EQ (updater.message, juce::String ("Guru meditation 0x410."));
        expectTranscript (bus.transcript (id), {});
    }
}
