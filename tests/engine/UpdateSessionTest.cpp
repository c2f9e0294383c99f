// The turn logic both front-ends drive, against the simulated boot loader:
// what a search turn says as instruments come and go, the texts and progress
// a whole update leaves to show, a failure's outcome, and the log an update
// leaves when it ends, is interrupted or fails.

#include "EngineTestSupport.h"
#include "VirtualClock.h"

#include "UpdateSession.h"
#include "UpdateTexts.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace enginetest;
using dfusim::FaultKind;
using dfusim::RequestKind;

namespace
{
// A missing file loads as empty text and so gives an empty vector. A caller that takes front() or
// back() relies on the log having been written before.
std::vector<std::string> logLines (const UpdateLogFile& file)
{
    juce::StringArray lines;
    lines.addLines (file.file().loadFileAsString());
    // Blank lines are dropped so that back() is the last entry and not what follows its line
    // break.
    lines.removeEmptyStrings();
    std::vector<std::string> out;
    for (const auto& line : lines)
        out.push_back (line.toStdString());
    return out;
}

// A log line without its time stamp ("   12 ms  ").
std::string entryOf (const std::string& line)
{
    // Cuts after the first " ms  ", which is 5 characters long: in "   12 ms  phase Erasing" it is
    // found at 5, and the text from 10 on is "phase Erasing". A line with no stamp, like the log's
    // heading, comes back whole.
    const auto at = line.find (" ms  ");
    return at == std::string::npos ? line : line.substr (at + 5);
}

// What a front-end saw of one update: each turn's phase, the text it was told
// to show (the advance, or "" when the shown text stays) and its progress.
struct Shown
{
    // The three vectors run in parallel. Entry 0 is what start() left, and entry i + 1 belongs to
    // step i, so runToEnd has to push to all three on every turn.
    std::vector<UpdatePhase> phases;
    std::vector<std::string> texts;
    std::vector<double> progress;
};

// The scratch path is a free name, not yet a folder; tests that need it beforehand make it
// themselves. logFile is built from scratch, so scratch must stay declared above it.
class Session : public SimBusTest
{
protected:
    juce::TemporaryFile scratch;
    UpdateLogFile logFile { scratch.getFile().getChildFile ("veltaro-firmware-updater") };
    // Shared by the updater and the sessions that are given it, so a test can read in clock.now
    // how long an update believed it had waited, without really waiting.
    VirtualClock clock;

    // The logs go first, then the base class takes down the simulated bus; this override replaces
    // its TearDown, which would not run without the explicit call.
    void TearDown() override
    {
        scratch.getFile().deleteRecursively();
        SimBusTest::TearDown();
    }

    // With the default profile's 2048-byte sectors, 4096 bytes make two erases and two blocks:
    // short, yet with a turn in mid-erase and one in mid-programming to stop at. The updater keeps
    // a pointer to the fixture's clock.
    std::unique_ptr<STM32USBUpdater> makeUpdater (uint32_t imageSize = 4096)
    {
        auto updater = std::make_unique<STM32USBUpdater>();
        updater->clock = &clock;
        updater->imageSize = imageSize;
        return updater;
    }

    // Searches once, starts, and steps until the update ends or `stopAfter` turns.
    static Shown runToEnd (UpdateSession& session, int stopAfter = 10000)
    {
        Shown shown;
        session.search();
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The search before it is needed: mayStart() answers from what the last
        // search saw.
        EXPECT_TRUE (session.mayStart());
        shown.texts.push_back (session.start());
        shown.phases.push_back (session.phase());
        shown.progress.push_back (session.progress());
        // With stopAfter at 0 no step is taken and the session stays as start() left it. The
        // default of 10000 is far above what these small images need and ends a run that would
        // otherwise go on for ever.
        for (int turns = 0; ! session.isOver() && turns < stopAfter; ++turns)
        {
            const auto turn = session.step();
            shown.phases.push_back (turn.next);
            // A null advance means the shown text stays. It is kept as "" so that the texts stay
            // in step with the phases and the progress.
            shown.texts.push_back (turn.advance != nullptr ? turn.advance : "");
            shown.progress.push_back (turn.progress);
        }
        return shown;
    }

    static std::vector<std::string> nonEmpty (const std::vector<std::string>& texts)
    {
        // Leaves the texts in the order shown and does not merge repeats, so a phase announced
        // twice would make a comparison fail.
        std::vector<std::string> out;
        for (const auto& t : texts)
            if (! t.empty())
                out.push_back (t);
        return out;
    }
};
} // namespace

TEST_F (Session, ASearchTurnReportsAChangeOnlyWhenWhatItSeesChangesAndStartsOnlyWithExactlyOne)
{
    STM32USBUpdater updater;
    UpdateSession session (updater, "2.0.3", logFile);
    dfusim::DeviceId first = 0, second = 0;

    // The rows depend on their order: each starts from the instruments the row before left
    // attached, and `changed` is relative to that row. The first is false because a new session
    // already counts as seeing nothing. "two at once" goes from none to two with no search in
    // between that sees one.
    struct Event { const char* name; std::function<void()> act; bool changed; const char* text; bool mayStart; };
    const Event events[] = {
        { "nothing attached", [] {}, false, UpdateTexts::searching, false },
        { "one attached", [&] { first = bus.attach(); }, true, UpdateTexts::detected, true },
        { "still one", [] {}, false, UpdateTexts::detected, true },
        { "a second one", [&] { second = bus.attach(); }, true, UpdateTexts::several, false },
        { "still two", [] {}, false, UpdateTexts::several, false },
        { "the second gone", [&] { bus.detach (second); }, true, UpdateTexts::detected, true },
        { "the first gone", [&] { bus.detach (first); }, true, UpdateTexts::searching, false },
        { "two at once", [&] { first = bus.attach(); second = bus.attach(); }, true, UpdateTexts::several, false },
        { "both gone", [&] { bus.detach (first); bus.detach (second); }, true, UpdateTexts::searching, false },
    };
    for (const auto& e : events)
    {
        SCOPED_TRACE (e.name);
        e.act();
        EXPECT_EQ (session.search(), e.changed);
        EXPECT_STREQ (UpdateTexts::searchText (session.sight()), e.text);
        EXPECT_EQ (session.mayStart(), e.mayStart);
        EXPECT_EQ (session.phase(), UpdatePhase::Searching);
    }
    // The detaches in the table leave "UNPLUG" lines. Anything else would be a request, and
    // searching must not talk to an instrument.
    for (const auto& line : bus.transcript())
        if (line != "UNPLUG")
            ADD_FAILURE() << "a search sent " << line;
    EXPECT_FALSE (logFile.file().exists()) << "no log before an update starts";
}

TEST_F (Session, AWholeUpdateSendsWhatTheEngineAloneSendsShowsEachPhaseOnceAndLogsEveryPhaseAndTheOutcome)
{
    // The engine driven on its own, as reference.
    const auto reference = bus.attach (dfusim::DeviceProfile::defaults(), "veltaro");
    // Built by the same helper as the session's updater, so image size and clock are equal and the
    // two transcripts can be compared line by line.
    auto alone = makeUpdater();
    alone->findDevice();
    const UpdateRun run = runUpdate (*alone);
    ASSERT_EQ (run.end, UpdatePhase::Complete);
    // Copied before the bus is reset for the second run, which attaches an equal device.
    const auto expected = bus.transcript (reference);
    alone.reset();

    bus.reset();
    bus.setTimeScale (0.0);
    const auto id = bus.attach (dfusim::DeviceProfile::defaults(), "veltaro");
    auto updater = makeUpdater();
    // The session works on the updater by reference, so the updater is declared first and outlives
    // it.
    UpdateSession session (*updater, "2.0.3", logFile, clock);
    const Shown shown = runToEnd (session);

    expectTranscript (bus.transcript (id), expected);
    EXPECT_EQ (nonEmpty (shown.texts), (std::vector<std::string> { "Initialising ...", "Erasing ...", "Programming ...",
                                                                    "Tidying up ...", "Finished" }));
    // The engine's own progress within a phase, 0 at each advance, -1 before the first step.
    ASSERT_EQ (shown.progress.size(), run.turns.size() + 1);
    EXPECT_EQ (shown.progress.front(), -1.0);
    for (size_t i = 0; i < run.turns.size(); ++i)
    {
        // Engine turn i is entry i + 1 here, as entry 0 came from start(). When a turn hands over,
        // the session shows 0 for the new phase instead of the engine's last value: the third turn
        // ends Initialising at 1.0 in the engine, but is shown as 0.0 beside "Erasing ...".
        const bool advanced = ! shown.texts[i + 1].empty();
        EXPECT_EQ (advanced, run.turns[i].returned != run.turns[i].phase) << "turn " << i;
        EXPECT_EQ (shown.progress[i + 1], advanced ? 0.0 : run.turns[i].progress) << "turn " << i;
    }
    EXPECT_TRUE (session.mayHaveErased());

    const auto outcome = session.finish ({});
    EXPECT_TRUE (outcome.complete);
    EXPECT_EQ (outcome.title, "Update Complete");
    EXPECT_EQ (outcome.message, Updater::successText());

    // On disk when finish returns, with nothing after the outcome.
    const auto lines = logLines (logFile);
    std::vector<std::string> phases;
    // rfind with position 0 can match only at the start, so this is a prefix test. The stamp has
    // to come off first.
    for (const auto& line : lines)
        if (entryOf (line).rfind ("phase ", 0) == 0)
            phases.push_back (entryOf (line));
    EXPECT_EQ (phases, (std::vector<std::string> { "phase Initialising", "phase Erasing", "phase Programming",
                                                   "phase TidyingUp", "phase Complete" }));
    ASSERT_FALSE (lines.empty());
    // The phase named is the one that was running when the update ended, not Complete. Line breaks
    // in the message are written as a backslash and an n, which keeps the outcome on one line and
    // lets back() hold all of it.
    EXPECT_EQ (entryOf (lines.back()), "outcome: Update Complete (in TidyingUp): "
                                           + Updater::successText().replace ("\n", "\\n").toStdString());
    // Compared without entryOf: the heading and the program line carry no time stamp.
    EXPECT_EQ (lines.front(), "Veltaro Firmware Updater: the last update");
    EXPECT_NE (std::find (lines.begin(), lines.end(), "program: Veltaro Firmware Updater 2.0.3"), lines.end());

    session.interrupted ("the update was interrupted");
    EXPECT_TRUE (session.waitForLog (UpdateLogWriter::finalWaitMs, {}));
    EXPECT_EQ (logLines (logFile).back(), lines.back()) << "an ended update takes no note";
}

TEST_F (Session, AFailedStepEndsTheUpdateWithItsTextKeepsTheFailingPhasesTextAndLogsWhereItFailed)
{
    // The last argument picks which request of that kind fails, here the second block, so one
    // block has already gone through when Programming fails.
    auto refused = fault (FaultKind::RequestFails, RequestKind::Block, 2);
    refused.error = LIBUSB_ERROR_IO;
    // `texts` ends with the failing phase's own text, as a failure brings no new one. `erased`
    // tells whether an erase was attempted, not whether it worked: a refused first erase still
    // counts, since the flash can no longer be vouched for.
    struct Case { const char* name; dfusim::Fault fault; std::vector<std::string> texts; const char* failure;
                  const char* in; bool erased; };
    const Case cases[] = {
        { "claim refused", fault (FaultKind::ClaimFails), { "Initialising ..." }, "Guru meditation 0x212.",
          "Initialising", false },
        { "first erase refused", fault (FaultKind::RequestFails, RequestKind::Command, 1),
          { "Initialising ...", "Erasing ..." }, "Guru meditation 0x300.", "Erasing", true },
        { "second block refused", refused, { "Initialising ...", "Erasing ...", "Programming ..." },
          "Guru meditation 0x420.", "Programming", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bus.reset();
        bus.setTimeScale (0.0);
        // The fault is in place before the search. Even a refused claim does not show there: the
        // session may still start, and the failure comes in Initialising.
        bus.inject (bus.attach (dfusim::DeviceProfile::defaults(), "veltaro"), c.fault);
        auto updater = makeUpdater();
        UpdateSession session (*updater, "2.0.3", logFile, clock);
        const Shown shown = runToEnd (session);

        EXPECT_EQ (shown.phases.back(), UpdatePhase::Failed);
        EXPECT_EQ (nonEmpty (shown.texts), c.texts);
        EXPECT_EQ (session.mayHaveErased(), c.erased);
        // Failed is also the last phase of a stopped update; wasStopped() is what tells the two
        // apart.
        EXPECT_FALSE (session.wasStopped());
        const auto outcome = session.finish ({});
        EXPECT_FALSE (outcome.complete);
        EXPECT_EQ (outcome.title, "Update Failed");
        EXPECT_EQ (outcome.message, c.failure);
        EXPECT_EQ (entryOf (logLines (logFile).back()),
                   std::string ("outcome: Update Failed (in ") + c.in + "): " + c.failure);
    }
}

TEST_F (Session, AnInterruptionBetweenStepsIsTheLogsLastLineAndSaysWhetherAnEraseWasSent)
{
    // Interrupted after so many steps: the first erase is sent by the turn
    // after the one that hands over to Erasing.
    struct Case { const char* name; int steps; UpdatePhase phase; bool erased; };
    // Three steps initialise, and the third hands over to Erasing. The fourth sends the first of
    // two erases, so the sixth is already in Programming.
    const Case cases[] = {
        { "at the start", 0, UpdatePhase::Initialising, false },
        { "handed over to erasing", 3, UpdatePhase::Erasing, false },
        { "after the first erase", 4, UpdatePhase::Erasing, true },
        { "while programming", 6, UpdatePhase::Programming, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bus.reset();
        bus.setTimeScale (0.0);
        const auto id = bus.attach (dfusim::DeviceProfile::defaults(), "veltaro");
        auto updater = makeUpdater();
        UpdateSession session (*updater, "2.0.3", logFile, clock);
        runToEnd (session, c.steps);
        ASSERT_EQ (session.phase(), c.phase);
        EXPECT_EQ (session.mayHaveErased(), c.erased);

        // Counts the erase commands that reached the device: five bytes, 41 and then the address.
        // The prefix ends after 41, so an erase of any address matches.
        int erases = 0;
        for (const auto& line : bus.transcript (id))
            erases += line.rfind ("DNLOAD wValue=0 wIndex=0 len=5 data=41 ", 0) == 0 ? 1 : 0;
        EXPECT_EQ (erases > 0, c.erased) << "the answer matches what reached the instrument";

        session.interrupted ("the update was interrupted (SIGINT)");
        // interrupted() hands its text to a writer that works in the background, so the file may
        // be read only after this wait.
        EXPECT_TRUE (session.waitForLog (UpdateLogWriter::finalWaitMs, {}));
        EXPECT_EQ (entryOf (logLines (logFile).back()), "the update was interrupted (SIGINT)");
    }
}

TEST_F (Session, AStepTheStopRequestEndedEndsTheUpdateAsStoppedAndTheInterruptionIsTheLogsLastLine)
{
    // The device announces 100 ms whatever the time scale and never finishes its first erase, so
    // the step keeps waiting until the stop request turns true at 500 ms of virtual time.
    auto profile = dfusim::DeviceProfile::defaults();
    profile.pollTimeoutMs = 100;
    profile.scalePollTimeout = false;
    bus.inject (bus.attach (profile, "veltaro"), fault (FaultKind::StaysBusy, RequestKind::Command));
    auto updater = makeUpdater();
    updater->stopRequested = [this] { return clock.now >= 500; };
    UpdateSession session (*updater, "2.0.3", logFile, clock);
    const Shown shown = runToEnd (session);

    EXPECT_EQ (shown.phases.back(), UpdatePhase::Failed);
    EXPECT_TRUE (session.isOver());
    EXPECT_TRUE (session.wasStopped());
    EXPECT_TRUE (session.mayHaveErased());
    // The wait is cut into slices with the stop request asked in between, so a stop is noticed at
    // most one slice late, not after a whole poll time-out.
    EXPECT_LE (clock.now, 500 + Updater::stopSliceMs);
    // The session is over, but finish() has not been called and no outcome is logged, so the note
    // is still taken.
    session.interrupted ("the update was interrupted (SIGINT)");
    EXPECT_TRUE (session.waitForLog (UpdateLogWriter::finalWaitMs, {}));
    const auto lines = logLines (logFile);
    EXPECT_EQ (entryOf (lines.back()), "the update was interrupted (SIGINT)");
    for (const auto& line : lines)
        EXPECT_EQ (line.find ("outcome:"), std::string::npos) << "a stop logged as an outcome: " << line;
}

TEST_F (Session, AnInterruptionBeforeAnyUpdateWritesNoLog)
{
    bus.attach();
    auto updater = makeUpdater();
    UpdateSession session (*updater, "2.0.3", logFile, clock);
    session.search();
    session.interrupted ("the update was interrupted (SIGINT)");
    // The result does not matter here. The wait gives a log written by mistake the time to appear
    // before the check.
    session.waitForLog (UpdateLogWriter::finalWaitMs, {});
    EXPECT_FALSE (logFile.file().exists());
    EXPECT_FALSE (session.logStarted());
}

TEST_F (Session, ACopyAskedForHoldsTheSameLogAsTheUsualOneAtTheEndAndAtAnInterruption)
{
    const juce::File benchFolder = scratch.getFile().getChildFile ("bench");
    // The scratch folder does not exist yet and has to be made before the one inside it. Mode 0700
    // keeps others from writing there, which a copy's folder must fulfil.
    ASSERT_EQ (::mkdir (scratch.getFile().getFullPathName().toRawUTF8(), 0700), 0);
    ASSERT_EQ (::mkdir (benchFolder.getFullPathName().toRawUTF8(), 0700), 0);
    const UpdateLogFile copy (benchFolder, "run-7.log");
    for (const bool interrupted : { false, true })
    {
        SCOPED_TRACE (interrupted ? "interrupted" : "whole");
        bus.reset();
        bus.setTimeScale (0.0);
        bus.attach (dfusim::DeviceProfile::defaults(), "veltaro");
        auto updater = makeUpdater();
        UpdateSession session (*updater, "2.0.3", logFile, clock);
        // Asked for before the update starts, so the copy can hold the log from its first line.
        session.keepCopy (copy);
        runToEnd (session, interrupted ? 3 : 10000);
        if (interrupted)
        {
            session.interrupted ("the update was interrupted (SIGINT)");
            EXPECT_TRUE (session.waitForLog (UpdateLogWriter::finalWaitMs, {}));
        }
        else
            EXPECT_TRUE (session.finish ({}).complete);

        // Fatal, because the pointer is dereferenced just below.
        ASSERT_NE (session.copyFile(), nullptr);
        EXPECT_TRUE (session.copyResult().written) << session.copyResult().why;
        EXPECT_EQ (session.copyFile()->file(), benchFolder.getChildFile ("run-7.log"));
        const auto lines = logLines (logFile);
        ASSERT_FALSE (lines.empty());
        EXPECT_EQ (logLines (copy), lines);
        EXPECT_EQ (entryOf (lines.back()).rfind (interrupted ? "the update was interrupted" : "outcome: Update Complete", 0), 0u)
            << lines.back();
    }
}

TEST_F (Session, ACopyThatCannotBeWrittenSaysWhyAndLeavesTheUsualLogWritten)
{
    const juce::File shared = scratch.getFile().getChildFile ("shared");
    ASSERT_EQ (::mkdir (scratch.getFile().getFullPathName().toRawUTF8(), 0700), 0);
    ASSERT_EQ (::mkdir (shared.getFullPathName().toRawUTF8(), 0700), 0);
    // mkdir masks its mode with the umask, so the write permission for others has to be set by
    // chmod. The sticky bit, as on /tmp, does not make such a folder acceptable.
    ASSERT_EQ (::chmod (shared.getFullPathName().toRawUTF8(), 01777), 0);
    bus.setTimeScale (0.0);
    bus.attach (dfusim::DeviceProfile::defaults(), "veltaro");
    auto updater = makeUpdater();
    UpdateSession session (*updater, "2.0.3", logFile, clock);
    // Nothing is reported at this point; the refusal shows in copyResult() once the log has been
    // written.
    session.keepCopy (UpdateLogFile (shared, "run.log"));
    runToEnd (session);
    // A refused copy changes neither the outcome of the update nor the result of the usual log.
    EXPECT_TRUE (session.finish ({}).complete);
    EXPECT_TRUE (session.logResult().written);
    EXPECT_FALSE (session.copyResult().written);
    EXPECT_EQ (session.copyResult().why, "others may write in " + shared.getFullPathName().toStdString());
    EXPECT_FALSE (shared.getChildFile ("run.log").exists());
}
