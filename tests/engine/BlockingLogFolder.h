#pragma once

#include "UpdateLogFile.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

// A log folder whose writes hang, as on a home folder whose network or FUSE
// file system has stopped answering: a FUSE file system is mounted on the
// folder and reads no request after its start, so the first look at the
// folder waits (unread, the wait can still be ended by a fatal signal, as
// with a server that is stuck). release() is the server going away: the kernel then ends
// every waiting request with an error (the write is given up) and the folder
// is unmounted, showing what was in it before. A test that must not hang sets
// a watchdog that releases after a generous time and then asks whether it
// had to. The destructor releases too, so that no test leaves a thread stuck
// behind it. Mounting needs root (CAP_SYS_ADMIN); without it isBlocking() is
// false and the test is skipped.
// Thread: the test's; the server and the watchdog run on threads of their own.
class BlockingLogFolder
{
public:
    explicit BlockingLogFolder (const juce::File& folderToBlock)
        : logFile (folderToBlock)
    {
        logFile.folder().createDirectory();
        device = ::open ("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device < 0)
            return;
        const std::string options = "fd=" + std::to_string (device) + ",rootmode=40000,user_id=" + std::to_string (::geteuid())
                                  + ",group_id=" + std::to_string (::getegid());
        mounted = ::mount ("hung", mountPoint().c_str(), "fuse.hung", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (! mounted)
        {
            ::close (device);
            device = -1;
            return;
        }
        server = std::thread ([this] { serve(); });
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
    }

    // Whether the hung file system could be mounted (the test is void otherwise).
    bool isBlocking() const { return mounted; }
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

    // Ends the file system: every request waiting on it fails, and the folder
    // as it was before the mount is back.
    void release()
    {
        const std::lock_guard<std::mutex> lock (releasing);
        if (! mounted)
            return;
        stopping = true;
        if (server.joinable())
            server.join();
        // Unmounted first: a write after this one finds the folder as it was,
        // while the one held in the file system fails with it.
        ::umount2 (mountPoint().c_str(), MNT_DETACH);
        ::close (device);
        mounted = false;
    }

    // Waits until something asks the file system (a write under way is then
    // held in it), so that what a test does next happens while the write
    // hangs; false if nothing does within `ms`.
    bool waitForHungWriter (int ms)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return asked.wait_for (lock, std::chrono::milliseconds (ms), [this] { return requests > 0; });
    }

    // Waits until the released writer has come back (it has, once released).
    void waitForReader() { release(); }

private:
    std::string mountPoint() const { return logFile.folder().getFullPathName().toStdString(); }

    // Answers the kernel's first request (the start), then only watches for
    // requests waiting to be read.
    void serve()
    {
        std::vector<char> buffer (FUSE_MIN_READ_BUFFER + (1 << 20));
        bool started = false;
        while (! stopping)
        {
            pollfd p { device, POLLIN, 0 };
            if (::poll (&p, 1, 20) <= 0)
                continue;
            if (started)
            {
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    ++requests;
                }
                asked.notify_all();
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
                continue;
            }
            const ssize_t n = ::read (device, buffer.data(), buffer.size());
            if (n < ssize_t (sizeof (fuse_in_header)))
                continue;
            fuse_in_header in {};
            std::memcpy (&in, buffer.data(), sizeof in);
            if (in.opcode != FUSE_INIT)
                continue;
            struct
            {
                fuse_out_header header;
                char init[FUSE_COMPAT_22_INIT_OUT_SIZE];
            } reply {};
            fuse_init_out out {};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = 22;
            out.max_write = 4096;
            std::memcpy (reply.init, &out, sizeof reply.init);
            reply.header.len = sizeof reply;
            reply.header.unique = in.unique;
            started = ::write (device, &reply, sizeof reply) == ssize_t (sizeof reply);
        }
    }

    const UpdateLogFile logFile;
    int device = -1;
    std::atomic<bool> mounted { false };
    std::atomic<bool> stopping { false };
    std::mutex mutex;
    std::mutex releasing;
    std::condition_variable cancel;
    std::condition_variable asked;
    bool cancelled = false;
    int requests = 0;
    std::atomic<bool> releasedByWatchdog { false };
    std::thread server;
    std::thread watchdog;
};
