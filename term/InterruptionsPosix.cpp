// The POSIX half of Interruptions: signal handlers and a self-pipe.
#include "Interruptions.h"

#if ! JUCE_WINDOWS

 #include <algorithm>
 #include <atomic>
 #include <cerrno>
 #include <chrono>
 #include <cstdint>

 #include <fcntl.h>
 #include <poll.h>
 #include <signal.h>
 #include <unistd.h>

namespace
{
// Shared with the handler: lock-free atomics and the pipe's descriptors only.
std::atomic<int> interruptions { 0 };
std::atomic<int> firstSignal { 0 };

int wakePipe[2] = { -1, -1 };
constexpr int handledCount = 3;
const int handled[handledCount] = { SIGINT, SIGTERM, SIGHUP };
struct sigaction previous[handledCount];
bool takenOver[handledCount] = {};
struct sigaction previousPipe;

extern "C" void onSignal (int signalNumber)
{
    const int savedErrno = errno;
    int expected = 0;
    firstSignal.compare_exchange_strong (expected, signalNumber);
    interruptions.fetch_add (1);
    // Non-blocking: a full pipe already holds a wake-up.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write (wakePipe[1], &byte, 1);
    errno = savedErrno;
}
} // namespace

Interruptions::Interruptions()
{
    interruptions = 0;
    firstSignal = 0;
    if (::pipe (wakePipe) == 0)
        for (int fd : wakePipe)
        {
            ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
            ::fcntl (fd, F_SETFD, FD_CLOEXEC);
        }

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    // Restarted: a signal must not fail a USB transfer or a write half-way.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < handledCount; ++i)
    {
        // A signal ignored when the program started was ignored by the owner's
        // will (SIGHUP under nohup, SIGINT in a script's background job): it
        // stays ignored, or the update it was meant to protect would stop.
        takenOver[i] = ::sigaction (handled[i], nullptr, &previous[i]) == 0 && previous[i].sa_handler != SIG_IGN;
        if (takenOver[i])
            ::sigaction (handled[i], &action, nullptr);
    }

    // Output to a pipe whose reader has gone fails with EPIPE instead of
    // ending the program between two steps of an update.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    ::sigaction (SIGPIPE, &ignore, &previousPipe);
}

Interruptions::~Interruptions()
{
    for (int i = 0; i < handledCount; ++i)
        if (takenOver[i])
            ::sigaction (handled[i], &previous[i], nullptr);
    ::sigaction (SIGPIPE, &previousPipe, nullptr);
    for (int& fd : wakePipe)
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }
}

int Interruptions::count() const
{
    return interruptions.load();
}

const char* Interruptions::name() const
{
    switch (firstSignal.load())
    {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: break;
    }
    return happened() ? "interruption" : "";
}

Interruptions::Wait Interruptions::wait (int fd, int timeoutMs)
{
    if (happened())
        return Wait::interrupted;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        pollfd fds[2] = { { wakePipe[0], POLLIN, 0 }, { fd, POLLIN, 0 } };
        int left = -1;
        // Rounded up: poll counts whole milliseconds, and a wait resumed after
        // a signal must not end before its deadline.
        if (timeoutMs >= 0)
            left = int (std::max<int64_t> (0, std::chrono::ceil<std::chrono::milliseconds> (
                                                  until - std::chrono::steady_clock::now()).count()));
        const int ready = ::poll (fds, fd >= 0 ? 2 : 1, left);
        if (happened())
            return Wait::interrupted;
        // Input, its end (POLLHUP) or a descriptor that is not open (POLLNVAL):
        // the caller's read tells which, and an end is not waited on again.
        if (ready > 0 && fds[1].revents != 0)
            return Wait::ready;
        if (ready == 0 && timeoutMs >= 0)
            return Wait::timedOut;
        if (ready < 0 && errno != EINTR)
            return Wait::timedOut;
    }
}

#endif
