#include "UpdateLogWriter.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#if ! JUCE_WINDOWS
 #include <signal.h>
#endif

struct UpdateLogWriter::Shared
{
    explicit Shared (UpdateLogFile fileToUse) : file (std::move (fileToUse)) {}

    const UpdateLogFile file;

    std::mutex mutex;
    std::condition_variable changed;
    // The newest text not yet taken up by the writer's thread.
    std::string pending;
    bool hasPending = false;
    // Texts handed over so far, and how many of them are written or given up
    // on (a replaced text counts as done with the one that replaced it).
    uint64_t submitted = 0;
    uint64_t done = 0;
    // The result of the last write that ended (the text counted in `done`).
    UpdateLogFile::Result result { false, UpdateLogWriter::unansweredText };
    // Set by the destructor: write what is still pending, then end.
    bool stopping = false;
    // Set by the destructor when it lets a busy thread go: end after the
    // write in hand, touching nothing but this state.
    bool abandoned = false;
};

UpdateLogWriter::UpdateLogWriter (UpdateLogFile fileToUse)
    : logFile (std::move (fileToUse)),
      shared (std::make_shared<Shared> (logFile)),
      thread (serve, shared)
{
}

UpdateLogWriter::~UpdateLogWriter()
{
    std::unique_lock<std::mutex> lock (shared->mutex);
    shared->stopping = true;
    shared->changed.notify_all();
    const bool settled = shared->changed.wait_for (lock, std::chrono::milliseconds (closeWaitMs),
                                                   [this] { return shared->done == shared->submitted; });
    if (! settled)
        shared->abandoned = true;
    lock.unlock();

    // Settled, the thread is between writes and ends as soon as it sees the
    // stop; otherwise it may never come back from the disk.
    if (settled)
        thread.join();
    else
        thread.detach();
}

void UpdateLogWriter::submit (std::string text)
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    shared->pending = std::move (text);
    shared->hasPending = true;
    ++shared->submitted;
    shared->changed.notify_all();
}

bool UpdateLogWriter::waitUntilWritten (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (shared->mutex);
    const uint64_t target = shared->submitted;
    return shared->changed.wait_for (lock, std::chrono::milliseconds (timeoutMs),
                                     [&] { return shared->done >= target; });
}

UpdateLogFile::Result UpdateLogWriter::lastResult() const
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    if (shared->done < shared->submitted)
        return { false, unansweredText };
    return shared->result;
}

void UpdateLogWriter::serve (std::shared_ptr<Shared> shared)
{
#if ! JUCE_WINDOWS
    // A log write must never end the program: a reader that went away (EPIPE)
    // or a file-size limit (EFBIG) is an error of the write, not a signal.
    sigset_t quiet;
    sigemptyset (&quiet);
    sigaddset (&quiet, SIGPIPE);
    sigaddset (&quiet, SIGXFSZ);
    pthread_sigmask (SIG_BLOCK, &quiet, nullptr);
#endif

    std::unique_lock<std::mutex> lock (shared->mutex);
    for (;;)
    {
        shared->changed.wait (lock, [&] { return shared->hasPending || shared->stopping; });
        if (shared->abandoned || ! shared->hasPending)
            return;

        const std::string text = std::move (shared->pending);
        shared->pending.clear();
        shared->hasPending = false;
        const uint64_t taken = shared->submitted;

        lock.unlock();
        // Whether it could be written changes nothing of the update: the log
        // must not hold up or end it, and the previous file is kept when it
        // fails. The outcome says whether there is a log.
        auto result = shared->file.write (text);
        lock.lock();

        shared->done = taken;
        shared->result = std::move (result);
        shared->changed.notify_all();
    }
}
