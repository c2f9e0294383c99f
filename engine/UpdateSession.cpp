#include "UpdateSession.h"

#include "UpdateTexts.h"

#include <algorithm>
#include <chrono>

UpdateSession::UpdateSession (Updater& updaterToUse, juce::String programVersion, UpdateLogFile logFile,
                              EngineClock& logClock)
    : updater (updaterToUse),
      version (std::move (programVersion)),
      log (UpdateLog::defaultLimitBytes, logClock),
      writer (std::move (logFile))
{
}

void UpdateSession::keepCopy (UpdateLogFile copyFile)
{
    copyWriter = std::make_unique<UpdateLogWriter> (std::move (copyFile));
}

bool UpdateSession::search()
{
    const int change = updater.findDevice();
    const bool severalNow = change < 0;
    // Several stay several from one search to the next (-1 each time); two
    // becoming one may leave the selection as it was (0), so coming to or
    // leaving several is a change of its own.
    const bool changed = change > 0 || severalNow != several;
    several = severalNow;
    return changed;
}

bool UpdateSession::mayStart()
{
    return ! several && updater.isDeviceFound();
}

SearchSight UpdateSession::sight()
{
    if (several)
        return SearchSight::several;
    return updater.isDeviceFound() ? SearchSight::one : SearchSight::nothing;
}

const char* UpdateSession::start()
{
    log.start (version);
    log.phaseChanged (UpdatePhase::Initialising);
    updater.requestObserver = &log;
    writeLog();
    current = UpdatePhase::Initialising;
    return UpdateTexts::initialising;
}

UpdateSession::Turn UpdateSession::step()
{
    const UpdatePhase phase = current;
    if (phase == UpdatePhase::Erasing)
        eraseBegun = true;

    const UpdatePhase next = updater.step (phase, shownProgress);
    stoppedByRequest = updater.stopped;
    const char* advance = UpdateTexts::advanceText (phase, next);
    if (advance != nullptr)
        shownProgress = 0.0;

    lastStepPhase = phase;
    if (next != phase && next != UpdatePhase::Failed)
    {
        log.phaseChanged (next);
        writeLog();
    }

    current = next;
    return { next, advance, shownProgress };
}

UpdateSession::Outcome UpdateSession::finish (const std::function<bool()>& shouldStop)
{
    const bool complete = current == UpdatePhase::Complete;
    Outcome outcome { complete, complete ? UpdateTexts::completeTitle : UpdateTexts::failedTitle, updater.message };
    // On disk before the outcome is shown: the user may switch the instrument
    // or the computer off as soon as it is. A disk that does not answer within
    // the writer's final wait does not keep the user from the outcome.
    if (! log.isFinished())
    {
        log.finished (outcome.title, outcome.message, lastStepPhase);
        writeLog();
        waitForLog (UpdateLogWriter::finalWaitMs, shouldStop);
    }
    return outcome;
}

void UpdateSession::interrupted (const std::string& what)
{
    // Ended mid-update: the log says so instead of ending at the last phase change.
    if (log.isStarted() && ! log.isFinished())
    {
        log.note (what);
        writeLog();
    }
}

bool UpdateSession::waitForLog (int timeoutMs, const std::function<bool()>& shouldStop)
{
    constexpr int sliceMs = 20;
    // Both writers write at once; the copy is waited on within the same time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    const auto left = [&until] {
        return int (std::max<int64_t> (0, std::chrono::duration_cast<std::chrono::milliseconds> (
                                              until - std::chrono::steady_clock::now()).count()));
    };
    bool written = false, copied = copyWriter == nullptr;
    for (;;)
    {
        if (shouldStop && shouldStop())
            return false;
        const int slice = std::min (sliceMs, left());
        written = written || writer.waitUntilWritten (slice);
        if (written && ! copied)
            copied = copyWriter->waitUntilWritten (std::min (sliceMs, left()));
        if (written && copied)
            return true;
        if (left() == 0)
            return false;
    }
}

void UpdateSession::writeLog()
{
    // A log that cannot be written (no such folder, no room) is left unwritten
    // and the update goes on; the terminal's outcome says there is no log.
    std::string text = log.render();
    if (copyWriter != nullptr)
        copyWriter->submit (text);
    writer.submit (std::move (text));
}
