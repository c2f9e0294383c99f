// Bringing the boot loader to dfuIDLE from whatever state it is found in.

#include "EngineTestSupport.h"

using namespace enginetest;

namespace
{
class Initialise : public SimBusTest
{
};

struct StartCase
{
    DfuState start;
    DfuStatus status;
    UpdatePhase outcome;     // of the sub-step calls, once the device is idle or the step has failed
    int subStepCalls;        // calls in sub-step 1
    const char* message;     // null: the success text stays
    std::vector<std::string> afterOpen;
};

Expected lines()
{
    return Expected();
}
} // namespace

TEST_F (Initialise, EachStartStateIsAbortedClearedAcceptedOrRefusedBeforeTheLayoutIsRead)
{
    const std::string layout = dfusim::DeviceProfile::defaults().altSettings[0].layout;
    const StartCase cases[] = {
        { DfuState::dfuIDLE, DfuStatus::OK, UpdatePhase::Erasing, 1, nullptr,
          lines().status (DfuState::dfuIDLE).layout (4, layout).lines },
        { DfuState::dfuDNLOAD_IDLE, DfuStatus::OK, UpdatePhase::Erasing, 2, nullptr,
          lines().status (DfuState::dfuDNLOAD_IDLE).abort().status (DfuState::dfuIDLE).layout (4, layout).lines },
        { DfuState::dfuUPLOAD_IDLE, DfuStatus::OK, UpdatePhase::Erasing, 2, nullptr,
          lines().status (DfuState::dfuUPLOAD_IDLE).abort().status (DfuState::dfuIDLE).layout (4, layout).lines },
        { DfuState::dfuERROR, DfuStatus::errFIRMWARE, UpdatePhase::Erasing, 2, nullptr,
          lines().status (DfuState::dfuERROR, 10).clearStatus().status (DfuState::dfuIDLE).layout (4, layout).lines },
        // A strict device stalls the clear-status in dfuIDLE (and enters dfuERROR
        // for it): the state is read again and cleared then.
        { DfuState::dfuIDLE, DfuStatus::errFIRMWARE, UpdatePhase::Erasing, 3, nullptr,
          lines()
              .status (DfuState::dfuIDLE, 10)
              .line ("CLRSTATUS wIndex=0 -> LIBUSB_ERROR_PIPE")
              .status (DfuState::dfuERROR, 15)
              .clearStatus()
              .status (DfuState::dfuIDLE)
              .layout (4, layout)
              .lines },
        { DfuState::appIDLE, DfuStatus::OK, UpdatePhase::Failed, 1, "Guru meditation 0x221.",
          lines().status (DfuState::appIDLE).lines },
        { DfuState::appDETACH, DfuStatus::OK, UpdatePhase::Failed, 1, "Guru meditation 0x221.",
          lines().status (DfuState::appDETACH).lines },
        // With no download pending, the first status request of dfuDNLOAD-SYNC reports dfuDNLOAD-IDLE.
        { DfuState::dfuDNLOAD_SYNC, DfuStatus::OK, UpdatePhase::Erasing, 2, nullptr,
          lines().status (DfuState::dfuDNLOAD_IDLE).abort().status (DfuState::dfuIDLE).layout (4, layout).lines },
        { DfuState::dfuDNBUSY, DfuStatus::OK, UpdatePhase::Failed, 1, "Guru meditation 0x224.",
          lines().status (DfuState::dfuDNBUSY).lines },
        // A device that was about to leave DFU mode does so.
        { DfuState::dfuMANIFEST_SYNC, DfuStatus::OK, UpdatePhase::Failed, 1, "Guru meditation 0x224.",
          lines().status (DfuState::dfuMANIFEST).line ("LEFT DFU").lines },
        { DfuState::dfuMANIFEST, DfuStatus::OK, UpdatePhase::Failed, 1, "Guru meditation 0x224.",
          lines().status (DfuState::dfuMANIFEST).lines },
        { DfuState::dfuMANIFEST_WAIT_RESET, DfuStatus::OK, UpdatePhase::Failed, 1, "Guru meditation 0x224.",
          lines().status (DfuState::dfuMANIFEST_WAIT_RESET).lines },
    };
    for (const StartCase& c : cases)
    {
        SCOPED_TRACE (dfusim::stateName (c.start));
        bus.reset();
        bus.setTimeScale (0.0);
        auto profile = dfusim::DeviceProfile::defaults();
        profile.initialState = c.start;
        profile.initialStatus = c.status;
        const auto id = bus.attach (profile);

        STM32USBUpdater updater;
        ASSERT_EQ (updater.findDevice(), 1);
        double progress = -1.0;
        ASSERT_EQ (updater.stepInitialise (progress), UpdatePhase::Initialising);
        EXPECT_EQ (progress, 0.33);
        EXPECT_EQ (updater.initStep, 1);
        bus.clearTranscript();

        UpdatePhase phase = UpdatePhase::Initialising;
        int calls = 0;
        while (phase == UpdatePhase::Initialising && updater.initStep == 1 && calls < 5)
        {
            phase = updater.stepInitialise (progress);
            ++calls;
        }
        EXPECT_EQ (calls, c.subStepCalls);
        if (phase == UpdatePhase::Initialising)
        {
            EXPECT_EQ (progress, 0.67);
            phase = updater.stepInitialise (progress);
            EXPECT_EQ (progress, 1.0);
            EXPECT_EQ (updater.position, 0u);
        }
        else
        {
            EXPECT_EQ (updater.initStep, 1) << "a failure in the sub-step leaves it where it was";
        }
        EXPECT_EQ (phase, c.outcome);
        EXPECT_EQ (updater.message, c.message != nullptr ? juce::String (c.message) : Updater::successText());
        expectTranscript (bus.transcript (id), c.afterOpen);
    }
}

TEST_F (Initialise, TheStateIsAskedForAgainAfterEachAbortSoADeviceThatNeedsSeveralIsFollowed)
{
    // An abort that the device does not act on the first time: the sub-step
    // repeats, one status request per call, until the device is idle.
    auto profile = dfusim::DeviceProfile::defaults();
    profile.initialState = DfuState::dfuDNLOAD_IDLE;
    const auto id = bus.attach (profile);
    auto ignoredAbort = fault (dfusim::FaultKind::RequestFails, dfusim::RequestKind::Abort);
    ignoredAbort.error = 0; // the transfer "succeeds" but never reaches the model
    bus.inject (id, ignoredAbort);

    STM32USBUpdater updater;
    updater.findDevice();
    double progress = -1.0;
    updater.stepInitialise (progress);
    bus.clearTranscript();
    EXPECT_EQ (updater.stepInitialise (progress), UpdatePhase::Initialising);
    EXPECT_EQ (updater.stepInitialise (progress), UpdatePhase::Initialising);
    EXPECT_EQ (updater.initStep, 1);
    EXPECT_EQ (updater.stepInitialise (progress), UpdatePhase::Initialising);
    EXPECT_EQ (updater.initStep, 2);
    EXPECT_EQ (progress, 0.67);
    expectTranscript (bus.transcript (id), lines()
                                               .status (DfuState::dfuDNLOAD_IDLE).abort()
                                               .status (DfuState::dfuDNLOAD_IDLE).abort()
                                               .status (DfuState::dfuIDLE)
                                               .lines);
}
