#include "PanelHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace
{
using Search = ScriptedUpdater::Search;
using Step = ScriptedUpdater::Step;
using Calls = std::vector<std::string>;

const char* const searching = "Looking for Veltaro ... ";
const char* const detected = "Veltaro detected - click Update to start...";
const char* const pressOk = "\n\n\n\tPress OK to exit";

// What the panel shows after one event of the worker.
struct Shown
{
    const char* event;
    bool click;             // the user clicks before the event's call is let through
    const char* text;
    bool enabled;
    const char* caption;
    double progress;
};

void expectShown (PanelHarness& h, const Shown& s)
{
    SCOPED_TRACE (s.event);
    // The worker is held in its next call, so what the panel shows no longer
    // changes once it is there; a loaded machine may only take longer than the
    // mirror's two ticks to get the bar there.
    PanelHarness::pumpUntil ([&] {
        return h.statusText() == s.text && h.button().isEnabled() == s.enabled
            && h.button().getButtonText() == s.caption && h.panel().getShownProgress() == s.progress;
    }, 5000);
    EXPECT_EQ (h.statusText(), s.text);
    EXPECT_EQ (h.button().isEnabled(), s.enabled);
    EXPECT_EQ (h.button().getButtonText(), s.caption);
    EXPECT_EQ (h.panel().getShownProgress(), s.progress);
}

void play (PanelHarness& h, const std::vector<Shown>& events)
{
    for (const auto& e : events)
    {
        if (e.click)
            h.click();
        ASSERT_TRUE (h.letOneCallThrough()) << e.event;
        expectShown (h, e);
    }
}
} // namespace

TEST (Worker, AWholeUpdateShowsEachPhasesTextResetsTheBarAtEachAdvanceAndEndsWithTheSuccessDialog)
{
    auto updater = std::make_unique<ScriptedUpdater> (
        std::vector<Search> { { 1, true }, { 0, true } },
        std::vector<Step> { { UpdatePhase::Initialising, 0.5 }, { UpdatePhase::Erasing, 1.0 },
                            { UpdatePhase::Erasing, 0.4 }, { UpdatePhase::Programming, 1.0 },
                            { UpdatePhase::Programming, 0.7 }, { UpdatePhase::TidyingUp, 1.0 },
                            { UpdatePhase::TidyingUp, 0.1 }, { UpdatePhase::Complete, 0.95 } });
    PanelHarness h (std::move (updater));

    play (h, {
        { "instrument found", false, detected, true, "Update", -1.0 },
        { "click taken", true, "Initialising ...", false, "Please wait", -1.0 },
        { "initialise, again", false, "Initialising ...", false, "Please wait", 0.5 },
        { "initialise, to erasing", false, "Erasing ...", false, "Please wait", 0.0 },
        { "erase, again", false, "Erasing ...", false, "Please wait", 0.4 },
        { "erase, to programming", false, "Programming ...", false, "Please wait", 0.0 },
        { "program, again", false, "Programming ...", false, "Please wait", 0.7 },
        { "program, to tidying up", false, "Tidying up ...", false, "Please wait", 0.0 },
        { "tidy up, again", false, "Tidying up ...", false, "Please wait", 0.1 },
        { "tidy up, complete", false, "Finished", false, "Please wait", 0.0 },
    });

    const Calls expected { "findDevice", "isDeviceFound", "isDeviceFound", "findDevice",
                           "stepInitialise", "stepInitialise", "stepErase", "stepErase",
                           "stepProgram", "stepProgram", "stepTidyUp", "stepTidyUp" };
    EXPECT_EQ (h.updater().transcript(), expected);

    // The final dialog, then the worker ends by itself (there is no
    // application object to ask to quit in a test, and that must be safe).
    ASSERT_TRUE (PanelHarness::pumpUntil ([&] { return ! h.panel().isThreadRunning(); }));
    ASSERT_EQ (h.dialogs().size(), 1u);
    EXPECT_EQ (h.dialogs()[0].title, "Update Complete");
    EXPECT_EQ (h.dialogs()[0].body, Updater::successText() + pressOk);
}

TEST (Worker, AFailureKeepsTheFailingPhasesTextAndLastProgressAndEndsWithTheFailureDialog)
{
    struct Case { const char* phase; std::vector<Step> steps; const char* text; double progress; const char* failure; };
    const Case cases[] = {
        { "initialising", { { UpdatePhase::Failed, {}, "Guru meditation 0x212." } },
          "Initialising ...", -1.0, "Guru meditation 0x212." },
        { "erasing", { { UpdatePhase::Erasing, 1.0 }, { UpdatePhase::Erasing, 0.25 },
                       { UpdatePhase::Failed, {}, "Guru meditation 0x300." } },
          "Erasing ...", 0.25, "Guru meditation 0x300." },
        { "programming", { { UpdatePhase::Erasing, 1.0 }, { UpdatePhase::Programming, 1.0 },
                           { UpdatePhase::Failed, 0.62, "Guru meditation 0x420." } },
          "Programming ...", 0.62, "Guru meditation 0x420." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.phase);
        PanelHarness h (std::make_unique<ScriptedUpdater> (std::vector<Search> { { 1, true } }, c.steps));
        ASSERT_TRUE (h.letOneCallThrough());
        h.click();
        for (size_t i = 0; i <= c.steps.size(); ++i)
            ASSERT_TRUE (h.letOneCallThrough());

        ASSERT_TRUE (PanelHarness::pumpUntil ([&] { return ! h.panel().isThreadRunning(); }));
        PanelHarness::pumpUntil ([&] { return h.panel().getShownProgress() == c.progress; }, 5000);
        EXPECT_EQ (h.statusText(), c.text);
        EXPECT_EQ (h.panel().getShownProgress(), c.progress);
        EXPECT_FALSE (h.button().isEnabled());
        ASSERT_EQ (h.dialogs().size(), 1u);
        EXPECT_EQ (h.dialogs()[0].title, "Update Failed");
        EXPECT_EQ (h.dialogs()[0].body, juce::String (c.failure) + pressOk);
    }
}

TEST (Worker, TheSearchFollowsTheInstrumentArrivingAndLeaving)
{
    PanelHarness h (std::make_unique<ScriptedUpdater> (
        std::vector<Search> { { 0, false }, { 1, true }, { 0, true }, { 1, false }, { 0, false } }));
    play (h, {
        { "nothing attached", false, searching, false, "Update", -1.0 },
        { "attached", false, detected, true, "Update", -1.0 },
        { "still attached", false, detected, true, "Update", -1.0 },
        { "removed", false, searching, false, "Update", -1.0 },
        { "still nothing", false, searching, false, "Update", -1.0 },
    });
}

TEST (Worker, WhileSeveralInstrumentsAreAttachedTheStatusLineSaysSoAndTheButtonIsDisabled)
{
    // findDevice keeps its earlier selection (and returns 0 for it) once the
    // extra instruments are gone; the usual texts must come back all the same.
    PanelHarness h (std::make_unique<ScriptedUpdater> (std::vector<Search> {
        { 1, true }, { -1, true }, { -1, true }, { 0, true }, { -1, false }, { 0, false }, { 1, true } }));
    const char* const several = "Several Veltaros attached - remove all but one";
    play (h, {
        { "one attached", false, detected, true, "Update", -1.0 },
        { "a second one arrives", false, several, false, "Update", -1.0 },
        { "still two", false, several, false, "Update", -1.0 },
        { "back to the first one", false, detected, true, "Update", -1.0 },
        { "two again, none selected", false, several, false, "Update", -1.0 },
        { "both gone", false, searching, false, "Update", -1.0 },
        { "one again", false, detected, true, "Update", -1.0 },
    });
    EXPECT_EQ (juce::String (several), UIComponent::severalInstrumentsText);
}

TEST (Worker, AClickThatRacesASecondInstrumentStartsNoUpdate)
{
    PanelHarness h (std::make_unique<ScriptedUpdater> (std::vector<Search> { { 1, true }, { -1, true }, { 0, true } }));
    play (h, {
        { "one attached", false, detected, true, "Update", -1.0 },
        { "clicked as a second one arrives", true, UIComponent::severalInstrumentsText.toRawUTF8(), false, "Update", -1.0 },
        { "back to one", false, detected, true, "Update", -1.0 },
    });
    const Calls expected { "findDevice", "isDeviceFound", "isDeviceFound", "findDevice",
                           "findDevice", "isDeviceFound", "isDeviceFound", "findDevice" };
    EXPECT_EQ (h.updater().transcript(), expected);
}

TEST (Worker, WhenUSBCouldNotBeStartedTheStatusLineSaysSoAndNoSearchIsMade)
{
    auto updater = std::make_unique<ScriptedUpdater>();
    updater->usbStartError = "USB could not be started on this computer.";
    PanelHarness h (std::move (updater));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    EXPECT_EQ (h.statusText(), "USB could not be started on this computer.");
    EXPECT_FALSE (h.button().isEnabled());
    EXPECT_EQ (h.updater().transcript(), Calls {});
    EXPECT_TRUE (h.panel().isThreadRunning());
}

TEST (Worker, DestroyingThePanelWaitsForTheRunningStepBeforeTheUpdaterIsDeleted)
{
    ScriptedUpdater::Observations seen;
    PanelHarness h (std::make_unique<ScriptedUpdater> (
        std::vector<Search> { { 1, true } },
        std::vector<Step> { { UpdatePhase::Erasing, 1.0 }, { UpdatePhase::Erasing, 0.5 } }, &seen));
    ASSERT_TRUE (h.letOneCallThrough());
    h.click();
    ASSERT_TRUE (h.letOneCallThrough());
    ASSERT_TRUE (h.letOneCallThrough());
    ASSERT_EQ (h.updater().transcript().back(), "stepErase");

    // The step is still running when the panel goes, and for longer than any
    // fixed grace period would allow; only then does it return.
    auto& updater = h.updater();
    std::thread finishStepLater ([&updater] { juce::Thread::sleep (400); updater.openGate(); });
    h.destroyPanel (false);
    finishStepLater.join();

    EXPECT_TRUE (seen.deleted);
    EXPECT_FALSE (seen.deletedDuringCall);
}

TEST (Worker, DestroyingThePanelDuringAStepThatWaitsOnTheDeviceEndsTheStepThroughTheStopRequest)
{
    ScriptedUpdater::Observations seen;
    Step waitsOnABusyDevice { UpdatePhase::Programming };
    waitsOnABusyDevice.untilStopped = true;
    PanelHarness h (std::make_unique<ScriptedUpdater> (
        std::vector<Search> { { 1, true } }, std::vector<Step> { { UpdatePhase::Erasing, 1.0 }, waitsOnABusyDevice },
        &seen));
    ASSERT_TRUE (h.letOneCallThrough());
    h.click();
    ASSERT_TRUE (h.letOneCallThrough());
    ASSERT_TRUE (h.letOneCallThrough());
    ASSERT_EQ (h.updater().transcript().back(), "stepErase");
    h.updater().openGate();
    juce::Thread::sleep (200); // well inside the step's wait

    const auto start = std::chrono::steady_clock::now();
    h.destroyPanel();
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::seconds (5)) << "the step was not told to stop";
    EXPECT_TRUE (seen.deleted);
    EXPECT_FALSE (seen.deletedDuringCall);
    EXPECT_TRUE (h.dialogs().empty()) << "a stopped update is no failure to show";
}

TEST (Worker, DestroyingThePanelDuringAPauseEndsTheWorkerAtOnce)
{
    ScriptedUpdater::Observations seen;
    auto updater = std::make_unique<ScriptedUpdater> (std::vector<Search> {}, std::vector<Step> {}, &seen);
    updater->pollIntervalMs = 600000;
    updater->openGate();
    PanelHarness h (std::move (updater));
    ASSERT_TRUE (PanelHarness::pumpUntil ([&] { return h.updater().heldCalls() == 1; }));

    const auto start = juce::Time::getMillisecondCounter();
    h.destroyPanel();
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 10000u) << "the pause was not cut short";
    EXPECT_TRUE (seen.deleted);
}

TEST (Worker, NoTurnIsShorterThanItsPauseAndTheQuitRequestWaitsOnePauseAfterTheDialog)
{
    // The updater's own pacing: 50 ms from the start, 100 ms from the first
    // tidy-up step on. Only lower bounds are checked: a busy machine makes
    // turns longer, never shorter.
    struct Case { const char* name; std::vector<Step> steps; int pauseAfterDialogMs; };
    const Case cases[] = {
        { "a whole update",
          { { UpdatePhase::Initialising, 0.5 }, { UpdatePhase::Erasing, 1.0 }, { UpdatePhase::Programming, 1.0 },
            { UpdatePhase::Programming, 0.5 }, { UpdatePhase::TidyingUp, 1.0 },
            { UpdatePhase::TidyingUp, 0.1, nullptr, 100 }, { UpdatePhase::TidyingUp, 0.2 }, { UpdatePhase::Complete, 1.0 } },
          100 },
        { "a failure while programming",
          { { UpdatePhase::Erasing, 1.0 }, { UpdatePhase::Programming, 1.0 }, { UpdatePhase::Failed, 0.3, "Guru meditation 0x420." } },
          50 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto updater = std::make_unique<ScriptedUpdater> (std::vector<Search> { { 1, true } }, c.steps);
        updater->pollIntervalMs = 50;
        updater->openGate();
        PanelHarness h (std::move (updater));
        ASSERT_TRUE (PanelHarness::pumpUntil ([&] { return h.button().isEnabled(); }));
        h.click();
        ASSERT_TRUE (PanelHarness::pumpUntil ([&] { return ! h.panel().isThreadRunning(); }, 20000));
        const auto ended = std::chrono::steady_clock::now();

        // One call to findDevice or a step per turn; isDeviceFound is asked
        // inside the turn of the findDevice before it.
        std::vector<ScriptedUpdater::Call> turns;
        for (const auto& call : h.updater().timedTranscript())
            if (call.name != "isDeviceFound")
                turns.push_back (call);
        // At least the search that saw the click; a slow machine may have
        // taken the click before a second search was recorded.
        ASSERT_GE (turns.size(), c.steps.size() + 1);

        const auto ms = [] (auto from, auto to) { return std::chrono::duration<double, std::milli> (to - from).count(); };
        bool tidyingUp = false;
        for (size_t i = 0; i + 1 < turns.size(); ++i)
        {
            tidyingUp = tidyingUp || turns[i].name == "stepTidyUp";
            EXPECT_GE (ms (turns[i].at, turns[i + 1].at), tidyingUp ? 100.0 : 50.0)
                << "turn " << i << " (" << turns[i].name << ") to " << turns[i + 1].name;
        }

        // The last step's turn, then the dialog's own turn, each with its pause.
        ASSERT_EQ (h.dialogs().size(), 1u);
        const auto dismissed = h.dialogs()[0].dismissed;
        EXPECT_GE (ms (turns.back().at, dismissed), c.pauseAfterDialogMs);
        EXPECT_GE (ms (dismissed, ended), c.pauseAfterDialogMs);
    }
}

TEST (Worker, AStepThatChangesTheStatusLineWhileThePanelIsDestroyedChangesNothingAndTheWorkerEnds)
{
    // The worker is inside a call whose result changes the status line when
    // the panel's destruction begins; the call returns only then. The
    // message thread is waiting for the worker: had the worker waited for the
    // lock instead of giving up, neither would ever go on.
    struct Case { const char* name; std::vector<Search> searches; std::vector<Step> steps; bool click; const char* text; };
    const Case cases[] = {
        { "a step that hands over to the next phase", { { 1, true } }, { { UpdatePhase::Erasing, 1.0 } }, true, "Initialising ..." },
        { "a search that finds the instrument", { { 0, false }, { 1, true } }, {}, false, searching },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedUpdater::Observations seen;
        PanelHarness h (std::make_unique<ScriptedUpdater> (c.searches, c.steps, &seen));
        ASSERT_TRUE (h.letOneCallThrough());
        if (c.click)
        {
            h.click();
            ASSERT_TRUE (h.letOneCallThrough());
        }
        const auto callsBefore = h.updater().transcript();

        // What the status line shows once the worker has ended, read while
        // the panel is still whole (it deletes the updater before its controls).
        juce::String shownAtTheEnd;
        Calls callsAtTheEnd;
        auto& status = h.status();
        auto& updater = h.updater();
        seen.whenDeleted = [&]
        {
            shownAtTheEnd = status.getText();
            callsAtTheEnd = updater.transcript();
        };

        juce::Thread& worker = h.panel();
        std::atomic<bool> destroyed { false };
        std::thread releaseTheCall ([&]
        {
            while (! worker.threadShouldExit())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            updater.openGate();
            // A hang is reported as a failure, not waited out.
            for (int i = 0; i < 600 && ! destroyed; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (100));
            if (! destroyed)
            {
                std::fprintf (stderr, "the panel's destruction has not ended after 60 s\n");
                std::abort();
            }
        });
        h.destroyPanel (false);
        destroyed = true;
        releaseTheCall.join();

        EXPECT_TRUE (seen.deleted);
        EXPECT_FALSE (seen.deletedDuringCall);
        EXPECT_EQ (shownAtTheEnd, c.text);
        // Nothing was asked under a lock, and no turn followed the call.
        EXPECT_EQ (callsAtTheEnd, callsBefore);
    }
}
