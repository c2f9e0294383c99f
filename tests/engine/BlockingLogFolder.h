#pragma once

#include "UpdateLogFile.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// A log folder whose writes hang, as on a home folder whose network or FUSE
// file system has stopped answering: a FIFO stands where the new log is
// written, and opening a FIFO for writing blocks until someone opens it for
// reading. release() is that someone: it reads what comes until the writer
// closes, so the hung write returns (refused: a FIFO is no file) and its
// thread can end. A test that must not hang sets a watchdog that releases
// after a generous time and then asks whether it had to. The destructor
// releases too, so that no test leaves a thread stuck behind it.
// Thread: the test's; the watchdog and the reader run on threads of their own.
class BlockingLogFolder
{
public:
    explicit BlockingLogFolder (const juce::File& folderToBlock)
        : logFile (folderToBlock)
    {
        logFile.folder().createDirectory();
        made = ::mkfifo (fifoPath().c_str(), 0600) == 0;
    }

    ~BlockingLogFolder()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            cancelled = true;
        }
        cancel.notify_all();
        if (watchdog.joinable())
            watchdog.join();
        release();
        const std::lock_guard<std::mutex> lock (mutex);
        if (reader.joinable())
            reader.join();
    }

    // Whether the FIFO could be made (the test is void otherwise).
    bool isBlocking() const { return made; }
    const UpdateLogFile& file() const { return logFile; }

    // Releases the writer after `ms` unless the folder is destroyed first.
    void releaseAfter (int ms)
    {
        watchdog = std::thread ([this, ms] {
            std::unique_lock<std::mutex> lock (mutex);
            if (cancel.wait_for (lock, std::chrono::milliseconds (ms), [this] { return cancelled; }))
                return;
            lock.unlock();
            releasedByWatchdog = true;
            release();
        });
    }
    // True when the watchdog found the writer still hung and let it go.
    bool hadToRelease() const { return releasedByWatchdog; }

    // Lets the hung write go on: reads whatever it writes until it closes
    // (or for a few seconds, if no writer comes).
    void release()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (released || ! made)
            return;
        released = true;
        const int fd = ::open (fifoPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        reader = std::thread ([fd] {
            // No hang-up is reported before a writer has come and gone.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (5);
            char buffer[65536];
            while (std::chrono::steady_clock::now() < end)
            {
                pollfd p { fd, POLLIN, 0 };
                if (::poll (&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::read (fd, buffer, sizeof buffer);
                if (n == 0 && (p.revents & POLLHUP) != 0)
                    break;
            }
            ::close (fd);
        });
    }

    // Waits until a thread of this process is held opening the FIFO (the
    // kernel names where a thread sleeps in /proc), so that what a test does
    // next happens while the write hangs; false if none is within `ms`.
    static bool waitForHungWriter (int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
        do
        {
            for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
                if (task.getChildFile ("wchan").loadFileAsString().trim() == "wait_for_partner")
                    return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // Waits until the released writer has closed the FIFO (or the reader gave up).
    void waitForReader()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (reader.joinable())
            reader.join();
    }

private:
    std::string fifoPath() const { return logFile.temporaryFile().getFullPathName().toStdString(); }

    const UpdateLogFile logFile;
    bool made = false;
    std::mutex mutex;
    std::condition_variable cancel;
    bool cancelled = false;
    bool released = false;
    std::atomic<bool> releasedByWatchdog { false };
    std::thread watchdog;
    std::thread reader;
};
