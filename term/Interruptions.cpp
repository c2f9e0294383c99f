#include "Interruptions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <poll.h>
 #include <signal.h>
 #include <unistd.h>
#endif

namespace
{
// Shared with the handler: lock-free atomics and the pipe's descriptors only.
std::atomic<int> interruptions { 0 };
std::atomic<int> firstSignal { 0 };

#if ! JUCE_WINDOWS
int wakePipe[2] = { -1, -1 };
const int handled[] = { SIGINT, SIGTERM, SIGHUP };
struct sigaction previous[3];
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
#endif
} // namespace

Interruptions::Interruptions()
{
    interruptions = 0;
    firstSignal = 0;
#if ! JUCE_WINDOWS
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
    for (int i = 0; i < 3; ++i)
        ::sigaction (handled[i], &action, &previous[i]);

    // Output to a pipe whose reader has gone fails with EPIPE instead of
    // ending the program between two steps of an update.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    ::sigaction (SIGPIPE, &ignore, &previousPipe);
#else
    // The place for SetConsoleCtrlHandler: Ctrl+C, Ctrl+Break and the
    // console's close counted as interruptions, with an event to wake a wait.
#endif
}

Interruptions::~Interruptions()
{
#if ! JUCE_WINDOWS
    for (int i = 0; i < 3; ++i)
        ::sigaction (handled[i], &previous[i], nullptr);
    ::sigaction (SIGPIPE, &previousPipe, nullptr);
    for (int& fd : wakePipe)
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }
#endif
}

int Interruptions::count() const
{
    return interruptions.load();
}

const char* Interruptions::name() const
{
#if ! JUCE_WINDOWS
    switch (firstSignal.load())
    {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: break;
    }
#endif
    return happened() ? "interruption" : "";
}

Interruptions::Wait Interruptions::wait (int fd, int timeoutMs)
{
    if (happened())
        return Wait::interrupted;
#if ! JUCE_WINDOWS
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        pollfd fds[2] = { { wakePipe[0], POLLIN, 0 }, { fd, POLLIN, 0 } };
        int left = -1;
        if (timeoutMs >= 0)
            left = int (std::max<int64_t> (0, std::chrono::duration_cast<std::chrono::milliseconds> (
                                                  until - std::chrono::steady_clock::now()).count()));
        const int ready = ::poll (fds, fd >= 0 ? 2 : 1, left);
        if (happened())
            return Wait::interrupted;
        if (ready > 0 && fds[1].revents != 0)
            return Wait::ready;
        if (ready == 0 && timeoutMs >= 0)
            return Wait::timedOut;
        if (ready < 0 && errno != EINTR)
            return Wait::timedOut;
    }
#else
    (void) fd;
    std::this_thread::sleep_for (std::chrono::milliseconds (timeoutMs < 0 ? 0 : timeoutMs));
    return happened() ? Wait::interrupted : Wait::timedOut;
#endif
}
