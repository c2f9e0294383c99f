// The platform's sleep in the browser. JUCE's Thread::sleep (and so the
// engine's clock) ends in nanosleep; a worker without threads has nothing to
// block on, and a busy wait would hold up the WebUSB transfers it waits for.
// This nanosleep hands the time back to the worker's event loop through
// Asyncify instead: the C++ stack is saved, the worker's timer runs (not
// throttled in a hidden tab, as the page's own timers are), and the stack is
// resumed. The linker takes it before the C library's.

#include <emscripten.h>

#include <cerrno>
#include <ctime>

extern "C" int nanosleep (const struct timespec* request, struct timespec* remaining)
{
    if (request == nullptr || request->tv_nsec < 0 || request->tv_nsec >= 1000000000L)
    {
        errno = EINVAL;
        return -1;
    }
    const double ms = double (request->tv_sec) * 1000.0 + double (request->tv_nsec) / 1.0e6;
    emscripten_sleep (static_cast<unsigned int> (ms + 0.5));
    if (remaining != nullptr)
        *remaining = {};
    return 0;
}
