#pragma once

#include "SearchSight.h"
#include "UpdateLog.h"
#include "UpdateLogFile.h"
#include "UpdateLogWriter.h"
#include "Updater.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <string>

// One run of the updater from the search to the outcome, turn by turn: what
// each search turn saw, the start, each step with the text and progress it
// leaves to show, and the outcome; and, from the start on, the log of the
// update, handed to its writer at every phase change and at the end. The
// window's worker and the terminal mode both drive it, so both search, step,
// word and log an update alike; each paces the turns and shows the results in
// its own way.
// Thread: one thread drives it (the one that calls the updater), no locks;
// the log writer's own thread writes. Its destruction does not touch the
// updater: the owner may delete the updater first.
class UpdateSession
{
public:
    // The log names `programVersion` as the program's.
    UpdateSession (Updater& updaterToUse, juce::String programVersion,
                   UpdateLogFile logFile = UpdateLogFile(), EngineClock& logClock = EngineClock::real());

    // Keeps a copy of the log in `copyFile` as well (a bench's own name),
    // written alongside the usual one by a writer of its own, with the same
    // content and care. Called before start().
    void keepCopy (UpdateLogFile copyFile);

    // ---- the search (phase Searching)

    // Searches the bus once; true when what the search sees changed (an
    // instrument came, went or was replaced, or several became fewer or
    // more), that is when the text to show may be another.
    bool search();
    // What the last search saw: more than one instrument.
    bool seesSeveral() const { return several; }
    // Exactly one instrument is selected: an update may start. Asks the updater.
    bool mayStart();
    // What the last search saw, for the front-end's words. Asks the updater
    // unless several are attached.
    SearchSight sight();

    // ---- the update

    // Begins the update with the instrument found: the log starts and the
    // phase becomes Initialising. Returns that phase's text.
    const char* start();

    struct Turn
    {
        UpdatePhase next;
        // The text of the phase handed over to, or nullptr: the shown text stays.
        const char* advance;
        // The progress to show: the step's, or 0 after an advance.
        double progress;
    };
    // One step of the current phase (Initialising to TidyingUp).
    Turn step();

    UpdatePhase phase() const { return current; }
    // The last step ended because the updater's stop request said so: the
    // phase is Failed, but nothing failed. The front-end ends the update with
    // interrupted(), not finish().
    bool wasStopped() const { return stoppedByRequest; }
    bool isOver() const { return current == UpdatePhase::Complete || current == UpdatePhase::Failed; }
    double progress() const { return shownProgress; }
    // False until a step of Erasing has been called: before that no erase
    // command has been sent and the instrument's firmware is as it was.
    bool mayHaveErased() const { return eraseBegun; }

    struct Outcome
    {
        bool complete;
        juce::String title;
        juce::String message;
    };
    // The end of the update (phase Complete or Failed): the outcome, with the
    // log finished and given up to UpdateLogWriter::finalWaitMs to reach the
    // disk, less when `shouldStop` says so (asked between slices of the wait).
    Outcome finish (const std::function<bool()>& shouldStop);

    // An update ended between two steps by the user: the log records `what`
    // as its last line, and the writer takes it. Nothing when no update was
    // begun or it has already ended.
    void interrupted (const std::string& what);
    // Gives what was handed to the writer so far up to `timeoutMs` to reach
    // the disk (written or not: logResult() says which), in slices so that `shouldStop` can end the wait early; true
    // when written (or given up on by the writer).
    bool waitForLog (int timeoutMs, const std::function<bool()>& shouldStop);

    bool logStarted() const { return log.isStarted(); }
    const UpdateLogFile& logFile() const { return writer.file(); }
    // Whether the log as last handed over reached the disk (asked after
    // finish() or waitForLog()), and why not.
    UpdateLogFile::Result logResult() const { return writer.lastResult(); }
    // The copy's file and whether it was written: nullptr without a copy.
    const UpdateLogFile* copyFile() const { return copyWriter ? &copyWriter->file() : nullptr; }
    UpdateLogFile::Result copyResult() const { return copyWriter ? copyWriter->lastResult() : UpdateLogFile::Result {}; }

private:
    void writeLog();

    Updater& updater;
    const juce::String version;
    UpdatePhase current = UpdatePhase::Searching;
    UpdatePhase lastStepPhase = UpdatePhase::Searching;
    double shownProgress = -1.0;
    bool several = false;
    bool eraseBegun = false;
    bool stoppedByRequest = false;
    UpdateLog log;
    // Its destruction waits only briefly for the disk.
    UpdateLogWriter writer;
    std::unique_ptr<UpdateLogWriter> copyWriter;

    UpdateSession (const UpdateSession&) = delete;
    UpdateSession& operator= (const UpdateSession&) = delete;
};
