#pragma once

#include "UpdateLogFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

// Writes the log of the update to its file on a thread of its own, so that a
// disk that is slow, full or hung (a home folder on a network or FUSE file
// system that stopped answering) holds up no step of the update and no close
// of the program. Only the newest text matters: one handed over while an
// older one still waits replaces it.
// Threads: submit() and waitUntilWritten() from any thread (the program calls
// them on the update worker), the destructor from the owner's thread; the
// writes on the writer's own thread. One mutex guards what they share, held
// only to hand texts over and never during a write. The shared state lives in
// a shared_ptr that the writer's thread holds as well: a thread stuck in a
// system call cannot be joined, so at destruction it is let go (detached) and
// finds its state still there whenever, if ever, the call returns.
class UpdateLogWriter
{
public:
    // How long the worker waits for the last write before the final dialog:
    // long enough for any working disk, short enough that a hung one only
    // delays the dialog.
    static constexpr int finalWaitMs = 2000;
    // How long destruction waits for a write still in hand (the note of a
    // close mid-update) before letting the thread go.
    static constexpr int closeWaitMs = 500;

    explicit UpdateLogWriter (UpdateLogFile fileToUse = UpdateLogFile());
    ~UpdateLogWriter();

    // Hands the text over for writing and returns at once, whatever the disk does.
    void submit (std::string text);

    // True once everything submitted before the call has been written or given
    // up on; false when that has not happened within the time given.
    bool waitUntilWritten (int timeoutMs);

    // Whether the newest text handed over reached the disk, and why not: its
    // write failed, or it has not ended (a disk that does not answer).
    UpdateLogFile::Result lastResult() const;

    // Why a text whose write has not ended is not written.
    static constexpr const char* unansweredText = "the disk did not answer";

    const UpdateLogFile& file() const { return logFile; }

private:
    struct Shared;
    static void serve (std::shared_ptr<Shared> shared);

    UpdateLogFile logFile;
    std::shared_ptr<Shared> shared;
    std::thread thread;

    UpdateLogWriter (const UpdateLogWriter&) = delete;
    UpdateLogWriter& operator= (const UpdateLogWriter&) = delete;
};
