#include "STM32USBUpdater.h"

#include "SimBus.h"

#include <gtest/gtest.h>

TEST (SectorIndex, AnAddressBelongsToTheLastGroupThatStartsAtOrBelowItAndBelowEveryGroupToTheFirst)
{
    dfusim::SimBus::instance().reset();
    STM32USBUpdater updater;
    updater.sectors = { { 0x08000000, 16384, 4, 'g' }, { 0x08010000, 65536, 1, 'g' }, { 0x08020000, 131072, 7, 'g' } };

    const std::pair<uint32_t, size_t> table[] = {
        { 0x00000000, 0 }, { 0x07FFFFFF, 0 }, { 0x08000000, 0 }, { 0x0800FFFF, 0 },
        { 0x08010000, 1 }, { 0x0801FFFF, 1 }, { 0x08020000, 2 }, { 0xFFFFFFFF, 2 },
    };
    for (auto [address, index] : table)
        EXPECT_EQ (updater.sectorIndexFor (address), index) << std::hex << address;

    updater.sectors.resize (1);
    EXPECT_EQ (updater.sectorIndexFor (0xFFFFFFFF), 0u);
}
