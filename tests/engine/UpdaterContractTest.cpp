/*
 * Pins down what the base updater does by itself and checks the firmware image built into the
 * program. One stub fills in the overrides with failing answers; a second, built on it, logs each
 * step and returns a different next phase, so step() can be tested as a dispatcher. The payload
 * tests read the image as raw bytes: its length, its first two vector table words and its share of
 * 0xFF.
 */
#include "FirmwarePayload.h"
#include "Updater.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// The smallest concrete updater: the contract's own state is what is tested.
struct BareUpdater : Updater
{
    bool isDeviceFound() override { return false; }
    int findDevice() override { return 0; }
    UpdatePhase stepInitialise (double&) override { return UpdatePhase::Failed; }
    UpdatePhase stepErase (double&) override { return UpdatePhase::Failed; }
    UpdatePhase stepProgram (double&) override { return UpdatePhase::Failed; }
    UpdatePhase stepTidyUp (double&) override { return UpdatePhase::Failed; }
    int readMemoryLayout() override { return -1; }
};

// Records which step was called and hands on a phase of its own per step, so
// that a mix-up of steps or of their results shows.
struct RecordingUpdater : BareUpdater
{
    std::vector<std::string> calls;
    // The 0.5 differs from the -1.0 the test starts with, so a progress value that step() failed
    // to pass through by reference would show.
    UpdatePhase record (const char* name, double& progress, UpdatePhase result)
    {
        calls.push_back (name);
        progress = 0.5;
        return result;
    }
    UpdatePhase stepInitialise (double& p) override { return record ("stepInitialise", p, UpdatePhase::Erasing); }
    UpdatePhase stepErase (double& p) override { return record ("stepErase", p, UpdatePhase::Programming); }
    UpdatePhase stepProgram (double& p) override { return record ("stepProgram", p, UpdatePhase::TidyingUp); }
    UpdatePhase stepTidyUp (double& p) override { return record ("stepTidyUp", p, UpdatePhase::Complete); }
};

// Builds a little-endian word byte by byte, so neither the host's byte order nor the alignment of
// p matters. Each byte is widened before its shift, because 0x80 or more shifted by 24 would not
// fit an int. Bytes 00 00 02 20 give 0x20020000. Four bytes must be readable at p.
uint32_t wordAt (const unsigned char* p)
{
    return uint32_t (p[0]) | uint32_t (p[1]) << 8 | uint32_t (p[2]) << 16 | uint32_t (p[3]) << 24;
}
} // namespace

TEST (UpdaterContract, AFreshUpdaterHasNoSectorsPositionZeroAFiftyMillisecondPauseAndTheSuccessText)
{
    BareUpdater u;
    EXPECT_TRUE (u.sectors.empty());
    EXPECT_EQ (u.pollIntervalMs, 50);
    EXPECT_EQ (u.position, 0u);
    // Compares addresses, not contents: a fresh updater points at the built-in image itself.
    EXPECT_EQ (u.imageData, firmwareImage);
    EXPECT_EQ (u.imageSize, 71868u);
    EXPECT_EQ (u.message, Updater::successText());
}

TEST (UpdaterContract, TheSuccessTextNamesTheVersionOnLineOneAndAsksForAPowerCycleOnLineTwo)
{
    EXPECT_STREQ (Updater::successText().toRawUTF8(),
                  "Veltaro firmware successfully updated to version 2.0.2.\n"
                  "Switch the Veltaro off and on again to complete the Update.");
}

TEST (UpdaterContract, PhasesKeepTheNumbersTheWorkerSwitchesOn)
{
    // Moving or inserting an enumerator shifts the numbers behind it and fails here.
    const std::pair<UpdatePhase, int> table[] = {
        { UpdatePhase::Searching, 0 }, { UpdatePhase::Initialising, 1 }, { UpdatePhase::Erasing, 2 },
        { UpdatePhase::Programming, 3 }, { UpdatePhase::TidyingUp, 4 }, { UpdatePhase::Complete, 5 },
        { UpdatePhase::Failed, 6 },
    };
    for (auto [phase, number] : table)
        EXPECT_EQ (static_cast<int> (phase), number);
}

TEST (UpdaterContract, StepCallsThePhasesOwnStepOnceAndAPhaseWithoutOneFailsWithoutACall)
{
    struct Case
    {
        UpdatePhase phase;
        const char* call; // null: no step is called
        UpdatePhase returned;
        double progress;
    };
    const Case cases[] = {
        { UpdatePhase::Initialising, "stepInitialise", UpdatePhase::Erasing, 0.5 },
        { UpdatePhase::Erasing, "stepErase", UpdatePhase::Programming, 0.5 },
        { UpdatePhase::Programming, "stepProgram", UpdatePhase::TidyingUp, 0.5 },
        { UpdatePhase::TidyingUp, "stepTidyUp", UpdatePhase::Complete, 0.5 },
        { UpdatePhase::Searching, nullptr, UpdatePhase::Failed, -1.0 },
        { UpdatePhase::Complete, nullptr, UpdatePhase::Failed, -1.0 },
        { UpdatePhase::Failed, nullptr, UpdatePhase::Failed, -1.0 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (int (c.phase));
        // A new updater for each case, so that calls holds only what this one step() added; a step
        // run twice gives two entries and fails.
        RecordingUpdater u;
        double progress = -1.0;
        EXPECT_EQ (u.step (c.phase, progress), c.returned);
        EXPECT_EQ (u.calls, c.call != nullptr ? std::vector<std::string> { c.call } : std::vector<std::string> {});
        EXPECT_EQ (progress, c.progress) << "the step writes the caller's own progress value";
        EXPECT_EQ (u.message, Updater::successText());
    }
}

TEST (FirmwarePayload, TheImageIs71868BytesOfVersion202)
{
    EXPECT_EQ (firmwareImageSize, 71868u);
    // The success text spells out the same version, so a new image means changing both
    // expectations together.
    EXPECT_STREQ (firmwareVersion, "2.0.2");
}

TEST (FirmwarePayload, TheImageStartsWithACortexMVectorTableForFlashAt0x08000000)
{
    const uint32_t stackPointer = wordAt (firmwareImage);
    const uint32_t resetHandler = wordAt (firmwareImage + 4);

    EXPECT_GE (stackPointer, 0x20000000u) << "initial stack pointer lies in RAM";
    // One megabyte above the start of RAM, exclusive.
    EXPECT_LT (stackPointer, 0x20100000u);
    EXPECT_EQ (stackPointer % 4, 0u) << "the stack is word aligned";

    EXPECT_GT (resetHandler, 0x08000000u) << "reset handler lies in flash";
    // The image is loaded at the start of flash, so with 71868 bytes the address must lie below
    // 0x080118BC.
    EXPECT_LT (resetHandler, 0x08000000u + firmwareImageSize) << "and inside the image";
    // Cortex-M runs Thumb code only, and a vector carries that in bit 0; the handler's code starts
    // at the value minus one.
    EXPECT_EQ (resetHandler & 1u, 1u) << "Thumb bit set";
}

TEST (FirmwarePayload, TheImageIsNotMostlyErasedFlash)
{
    // An image of 0xFF bytes would hide a block that was never written.
    size_t erased = 0;
    for (uint32_t i = 0; i < firmwareImageSize; ++i)
        erased += firmwareImage[i] == 0xFF;
    // Integer division makes the limit 718, so at most 717 bytes may be 0xFF.
    EXPECT_LT (erased, firmwareImageSize / 100);
    EXPECT_NE (firmwareImage[firmwareImageSize - 1], 0xFF) << "the last byte is data, not padding";
}
