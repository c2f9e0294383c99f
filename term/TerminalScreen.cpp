/*
 * Passes bytes from the caller to a detached writer thread through a queue under one mutex.
 * Handing over only queues a chunk; the writer takes chunks from the front and writes them with
 * the mutex released. One condition variable serves both sides: it tells the writer of new chunks
 * or the end, and the destructor of finished writes.
 */
#include "TerminalScreen.h"

#include "WholeWrite.h"

#include <juce_core/system/juce_TargetPlatform.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#if JUCE_WINDOWS
 #include <io.h>
 #include <windows.h>
#else
 #include <sys/ioctl.h>
 #include <unistd.h>
#endif

namespace
{
void writeAll (int fd, const std::string& bytes)
{
#if JUCE_WINDOWS
    if (fd == 1 || fd == 2)
    {
        std::FILE* stream = fd == 1 ? stdout : stderr;
        std::fwrite (bytes.data(), 1, bytes.size(), stream);
        std::fflush (stream);
        return;
    }
    size_t done = 0;
    // _write may take only part of the bytes; on an error the rest is dropped.
    while (done < bytes.size())
    {
        const int n = ::_write (fd, bytes.data() + done, unsigned (bytes.size() - done));
        if (n <= 0)
            return;
        done += size_t (n);
    }
#else
    // A terminal or pipe that has gone is no reason to stop: what it did not take is dropped.
    WholeWrite::to (fd, bytes.data(), bytes.size());
#endif
}
} // namespace

// Shared with the writer, which may outlive the screen when a write never returns.
struct TerminalScreen::Shared
{
    struct Chunk
    {
        int fd;
        std::string bytes;
        bool replaceable;
    };

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Chunk> pending;
    // The chunk being written has left the queue, so an empty queue alone does not mean that
    // everything is written.
    bool writing = false;
    bool ending = false;

    void run()
    {
        std::unique_lock<std::mutex> held (lock);
        for (;;)
        {
            changed.wait (held, [this] { return ending || ! pending.empty(); });
            // Awake with nothing pending means ending is set; chunks still queued would be written
            // first.
            if (pending.empty())
                return;
            Chunk next = std::move (pending.front());
            pending.pop_front();
            writing = true;
            // Released for the write, so that add never waits for a terminal that takes nothing.
            held.unlock();
            writeAll (next.fd, next.bytes);
            held.lock();
            writing = false;
            changed.notify_all();
        }
    }

    void add (int fd, std::string bytes, bool replaceable)
    {
        if (bytes.empty())
            return;
        {
            const std::lock_guard<std::mutex> held (lock);
            // Only the newest chunk can be replaced: status A then B leaves B, but status A, a
            // text, then status B keeps all three in order.
            if (replaceable && ! pending.empty() && pending.back().replaceable && pending.back().fd == fd)
                pending.back().bytes = std::move (bytes);
            else
                pending.push_back ({ fd, std::move (bytes), replaceable });
        }
        changed.notify_all();
    }

    bool waitUntilWritten (int timeoutMs)
    {
        std::unique_lock<std::mutex> held (lock);
        return changed.wait_for (held, std::chrono::milliseconds (timeoutMs),
                                 [this] { return pending.empty() && ! writing; });
    }
};

TerminalScreen::TerminalScreen()
    : shared (std::make_shared<Shared>())
{
    // The thread holds its own shared_ptr, so the queue and mutex live until run returns.
    std::thread ([writer = shared] { writer->run(); }).detach();
}

TerminalScreen::~TerminalScreen()
{
    shared->waitUntilWritten (finalWaitMs);
    {
        const std::lock_guard<std::mutex> held (shared->lock);
        shared->ending = true;
        // Whatever could not be written in time is not waited for by the end of the process.
        shared->pending.clear();
    }
    shared->changed.notify_all();
}

void TerminalScreen::status (int fd, std::string bytes)
{
    shared->add (fd, std::move (bytes), true);
}

void TerminalScreen::text (int fd, std::string bytes)
{
    shared->add (fd, std::move (bytes), false);
}

int TerminalScreen::columnsOf (int fd)
{
#if JUCE_WINDOWS
    CONSOLE_SCREEN_BUFFER_INFO info {};
    const HANDLE handle = reinterpret_cast<HANDLE> (::_get_osfhandle (fd));
    if (handle == INVALID_HANDLE_VALUE || ! ::GetConsoleScreenBufferInfo (handle, &info))
        return 0;
    // Both edges belong to the window, hence the + 1: 0 to 119 is 120 columns.
    return int (info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize size {};
    if (::ioctl (fd, TIOCGWINSZ, &size) != 0)
        return 0;
    return int (size.ws_col);
#endif
}
