// The front-end's stop request inside a step: every wait of the engine asks
// it between slices, a step that hears it ends at once without sending
// anything more, and the update ends as stopped, not as a device failure.
// Also: the real clock's sleeps last their whole time while signals come.

#include "EngineTestSupport.h"
#include "SignalRain.h"
#include "VirtualClock.h"

#include "FailureTexts.h"
#include "FirmwarePayload.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <csignal>
#include <pthread.h>
#include <thread>

using namespace enginetest;
using dfusim::FaultKind;
using dfusim::RequestKind;

namespace
{
constexpr uint32_t flashStart = 0x08000000;

// A device whose bwPollTimeout is its own whatever the bus's time scale, so
// that the engine's waits have a length at instant flash timing.
dfusim::DeviceProfile polling (uint32_t pollMs)
{
    auto profile = dfusim::DeviceProfile::defaults();
    profile.pollTimeoutMs = pollMs;
    profile.scalePollTimeout = false;
    return profile;
}

Expected& busyTimes (Expected& e, int count)
{
    for (int i = 0; i < count; ++i)
        e.status (DfuState::dfuDNBUSY);
    return e;
}

const uint8_t eraseFirstPage[5] = { 0x41, 0x00, 0x00, 0x00, 0x08 };

struct StopCase
{
    const char* what;
    // The stop comes this long after the first step of this phase began.
    UpdatePhase from;
    int64_t afterMs;
    dfusim::DeviceProfile profile;
    std::function<void (dfusim::SimBus&, dfusim::DeviceId)> arrange;
    // The whole transcript up to the stop: nothing may follow it.
    std::function<Expected()> expected;
};

// Sets bwPollTimeout to `pollMs` in every status reply in dfuERROR: a device
// that asks the host to wait after it has reported an error.
void pollInErrorReplies (dfusim::SimBus& bus, uint32_t pollMs)
{
    bus.setReplyFilter ([pollMs] (dfusim::SimBus::ControlReply& r) {
        if (r.bRequest == 3 && r.bmRequestType == 0xA1 && r.result == 6 && r.data[4] == 10)
        {
            r.data[1] = uint8_t (pollMs);
            r.data[2] = uint8_t (pollMs >> 8);
            r.data[3] = uint8_t (pollMs >> 16);
        }
    });
}

class StopRequest : public SimBusTest
{
};
} // namespace

// Stopped 1050 ms (virtual) into a wait: the waits are sliced at 100 ms, so
// the step ends by 1150 ms at the latest, whatever the device asked for.
TEST_F (StopRequest, AStepThatWaitsEndsWithinASliceOfTheStopAndSendsNothingAfterIt)
{
    const std::string layout = dfusim::DeviceProfile::defaults().altSettings[0].layout;
    const StopCase cases[] = {
        { "an erase that never ends (dfuDNBUSY every 100 ms for ever)", UpdatePhase::Erasing, 1050, polling (100),
          [] (dfusim::SimBus& b, dfusim::DeviceId id) { b.inject (id, fault (FaultKind::StaysBusy, RequestKind::Command)); },
          [&] {
              Expected e (100);
              e.initialise (4, layout).dnload (0, eraseFirstPage, 5);
              // At 0, 100, ... 1000 ms; the wait after the last is cut at 1100.
              return busyTimes (e, 11);
          } },
        { "a poll time-out of 5 s after an erase command", UpdatePhase::Erasing, 1050, polling (5000), {},
          [&] {
              Expected e (5000);
              e.initialise (4, layout).dnload (0, eraseFirstPage, 5);
              return busyTimes (e, 1);
          } },
        // The pointer takes 100 ms; the stop comes 1050 ms into the block's polls.
        { "a block that never ends", UpdatePhase::Programming, 100 + 1050, polling (100),
          [] (dfusim::SimBus& b, dfusim::DeviceId id) { b.inject (id, fault (FaultKind::StaysBusy, RequestKind::Block)); },
          [&] {
              Expected e (100);
              e.initialise (4, layout);
              for (uint32_t page = 0; page * 2048 < firmwareImageSize; ++page)
                  e.erase (flashStart + page * 2048);
              e.command (0x21, flashStart).dnload (2, firmwareImage, 2048);
              return busyTimes (e, 11);
          } },
        { "the poll time-out of a recovery (3 s asked after a clear-status)", UpdatePhase::Initialising, 1050, [] {
              auto p = dfusim::DeviceProfile::defaults();
              p.initialState = DfuState::dfuERROR;
              p.initialStatus = DfuStatus::errTARGET;
              return p;
          }(),
          [] (dfusim::SimBus& b, dfusim::DeviceId) { pollInErrorReplies (b, 3000); },
          [] {
              Expected e;
              return e.open()
                  .line ("GETSTATUS wIndex=0 len=6 -> 6 [status=1 poll=3000 state=10(dfuERROR)]")
                  .clearStatus();
          } },
    };
    for (const StopCase& c : cases)
    {
        SCOPED_TRACE (c.what);
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach (c.profile);
        if (c.arrange)
            c.arrange (bus, id);

        STM32USBUpdater updater;
        VirtualClock clock;
        updater.clock = &clock;
        int64_t stopAt = std::numeric_limits<int64_t>::max();
        int64_t heardAt = -1;
        updater.stopRequested = [&] {
            if (clock.now >= stopAt && heardAt < 0)
                heardAt = clock.now;
            return clock.now >= stopAt;
        };
        updater.findDevice();

        const UpdateRun run = runUpdate (updater, [&] (UpdatePhase phase) {
            if (phase == c.from)
                stopAt = clock.now + c.afterMs;
        });
        const auto transcript = bus.transcript (id);

        EXPECT_EQ (run.end, UpdatePhase::Failed);
        EXPECT_TRUE (updater.stopped);
        EXPECT_EQ (updater.message, Updater::successText()) << "a stop is no device failure";
        EXPECT_GE (heardAt, stopAt);
        EXPECT_LE (clock.now - stopAt, Updater::stopSliceMs) << "the step went on after the stop";
        expectTranscript (transcript, c.expected().lines);
    }
}

// With a stop request that is never given, the slices change nothing the
// device sees, nor how long the engine waits in all.
TEST_F (StopRequest, AStopRequestThatNeverSaysStopChangesNoRequestAndNoWait)
{
    struct Run
    {
        std::vector<std::string> transcript;
        int64_t waitedMs;
        UpdatePhase end;
    };
    const auto update = [this] (bool withStopRequest) {
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach (polling (250));
        bus.inject (id, fault (FaultKind::RequestFails, RequestKind::GetStatus, 3)); // a stall and its wait
        STM32USBUpdater updater;
        VirtualClock clock;
        updater.clock = &clock;
        if (withStopRequest)
            updater.stopRequested = [] { return false; };
        updater.findDevice();
        const UpdatePhase end = runUpdate (updater).end;
        return Run { bus.transcript (id), clock.total, end };
    };

    const Run without = update (false);
    const Run with = update (true);
    EXPECT_EQ (without.end, UpdatePhase::Complete);
    EXPECT_EQ (with.end, UpdatePhase::Complete);
    EXPECT_EQ (with.waitedMs, without.waitedMs);
    expectTranscript (with.transcript, without.transcript);
}

// A failure the device reported before the wait that followed it is the
// update's outcome, even when a stop came during that wait.
TEST_F (StopRequest, AFailureFoundBeforeAStoppedWaitIsStillTheFailure)
{
    auto profile = dfusim::DeviceProfile::defaults();
    profile.initialState = DfuState::dfuERROR;
    profile.initialStatus = DfuStatus::errTARGET;
    const auto id = bus.attach (profile);
    pollInErrorReplies (bus, 3000);
    auto refused = fault (FaultKind::RequestFails, RequestKind::ClrStatus);
    refused.error = LIBUSB_ERROR_IO;
    bus.inject (id, refused);

    STM32USBUpdater updater;
    VirtualClock clock;
    updater.clock = &clock;
    updater.stopRequested = [&] { return clock.now >= 1000; };
    updater.findDevice();

    EXPECT_EQ (runUpdate (updater).end, UpdatePhase::Failed);
    EXPECT_FALSE (updater.stopped);
    EXPECT_EQ (updater.message, juce::String (FailureTexts::clearStatusFailed));
}

// ------------------------------------------------------------ signals

TEST (EngineClockSignals, ASleepThatSignalsInterruptLastsItsWholeTime)
{
    SignalRain rain;
    for (int milliseconds : { 1, 20, 150 })
    {
        const auto start = std::chrono::steady_clock::now();
        EngineClock::real().sleepMs (milliseconds);
        const auto slept = std::chrono::steady_clock::now() - start;
        EXPECT_GE (slept, std::chrono::milliseconds (milliseconds)) << milliseconds << " ms";
    }
    EXPECT_GT (rain.sent.load(), 10) << "too few signals came to tell";
}

// On the real clock, with signals coming every 3 ms: every status request
// after a dfuDNBUSY reply comes no earlier than the poll time-out that reply
// asked for.
TEST_F (StopRequest, WhileSignalsComeNoStatusRequestComesBeforeThePollTimeOutOfTheReplyBeforeIt)
{
    bus.attach (polling (40));
    using Clock = std::chrono::steady_clock;
    struct Reply
    {
        Clock::time_point at;
        uint32_t pollMs;
    };
    std::vector<Reply> replies;
    bus.setReplyFilter ([&replies] (dfusim::SimBus::ControlReply& r) {
        if (r.bRequest == 3 && r.bmRequestType == 0xA1 && r.result == 6)
            replies.push_back ({ Clock::now(), uint32_t (r.data[1] | r.data[2] << 8 | r.data[3] << 16) });
    });

    STM32USBUpdater updater;
    updater.findDevice();
    updater.imageSize = 4096; // two pages: two erases, two pointers, two blocks, each busy once
    {
        SignalRain rain;
        EXPECT_EQ (runUpdate (updater).end, UpdatePhase::Complete) << updater.message;
        EXPECT_GT (rain.sent.load(), 20) << "too few signals came to tell";
    }
    bus.setReplyFilter ({});

    int busy = 0;
    for (size_t i = 1; i < replies.size(); ++i)
    {
        const auto asked = std::chrono::milliseconds (replies[i - 1].pollMs);
        if (asked.count() == 0)
            continue;
        ++busy;
        EXPECT_GE (replies[i].at - replies[i - 1].at, asked) << "status request " << i << " came early";
    }
    EXPECT_EQ (busy, 6);
}
