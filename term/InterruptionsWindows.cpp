// The Windows half of Interruptions: a console control handler and events.
#include "Interruptions.h"

#if JUCE_WINDOWS

 #include <algorithm>
 #include <atomic>
 #include <chrono>
 #include <cstdint>
 #include <vector>

 #include <io.h>
 #include <windows.h>

namespace
{
// Shared with the handler: lock-free atomics and the events only.
std::atomic<int> interruptions { 0 };
std::atomic<int> firstSignal { 0 };

// Set at an interruption, reset by the next Interruptions: every wait ends at
// once after one. Made once and never closed, so that a handler still
// running after the destructor never meets a closed handle.
HANDLE wakeEvent = nullptr;
// Set by the destructor: the update has stopped and the instrument is released.
HANDLE doneEvent = nullptr;

// Windows runs it on a thread of its own.
BOOL WINAPI onConsoleEvent (DWORD type)
{
    int expected = 0;
    firstSignal.compare_exchange_strong (expected, int (type) + 1);
    interruptions.fetch_add (1);
    ::SetEvent (wakeEvent);
    // The console closing, a log-off and a shut-down end the process as soon
    // as this returns (or after a few seconds): held until the instrument has
    // been released and the log written.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject (doneEvent, INFINITE);
    return TRUE;
}

enum class Input { none, ready, waitable, lookAgain };

// Whether a read of the handle would return now. A console is waitable, but
// it signals every key and mouse event while a read waits for a whole line:
// only a Return in its buffer makes it ready. A pipe cannot be waited for.
// Anything else (a file, NUL) never blocks a read.
Input inputOf (HANDLE handle)
{
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
        return Input::none;
    DWORD mode = 0;
    if (::GetConsoleMode (handle, &mode))
    {
        DWORD pending = 0;
        if (! ::GetNumberOfConsoleInputEvents (handle, &pending) || pending == 0)
            return Input::waitable;
        std::vector<INPUT_RECORD> events (pending);
        DWORD seen = 0;
        if (! ::PeekConsoleInputW (handle, events.data(), pending, &seen))
            return Input::ready;
        for (DWORD i = 0; i < seen; ++i)
            if (events[i].EventType == KEY_EVENT && events[i].Event.KeyEvent.bKeyDown
                && events[i].Event.KeyEvent.wVirtualKeyCode == VK_RETURN)
                return Input::ready;
        return Input::lookAgain;
    }
    if (::GetFileType (handle) == FILE_TYPE_PIPE)
    {
        DWORD available = 0;
        // A pipe whose writer has gone reads its end at once.
        if (! ::PeekNamedPipe (handle, nullptr, 0, nullptr, &available, nullptr) || available > 0)
            return Input::ready;
        return Input::lookAgain;
    }
    return Input::ready;
}
} // namespace

Interruptions::Interruptions()
{
    interruptions = 0;
    firstSignal = 0;
    for (HANDLE* event : { &wakeEvent, &doneEvent })
    {
        if (*event == nullptr)
            *event = ::CreateEventW (nullptr, TRUE, FALSE, nullptr);
        ::ResetEvent (*event);
    }
    ::SetConsoleCtrlHandler (onConsoleEvent, TRUE);
}

Interruptions::~Interruptions()
{
    // Released first: a handler waiting for it may hold the list of handlers.
    ::SetEvent (doneEvent);
    ::SetConsoleCtrlHandler (onConsoleEvent, FALSE);
}

int Interruptions::count() const
{
    return interruptions.load();
}

const char* Interruptions::name() const
{
    switch (firstSignal.load() - 1)
    {
        case CTRL_C_EVENT: return "Ctrl+C";
        case CTRL_BREAK_EVENT: return "Ctrl+Break";
        case CTRL_CLOSE_EVENT: return "console closed";
        case CTRL_LOGOFF_EVENT: return "log-off";
        case CTRL_SHUTDOWN_EVENT: return "shut-down";
        default: break;
    }
    return happened() ? "interruption" : "";
}

Interruptions::Wait Interruptions::wait (int fd, int timeoutMs)
{
    if (happened())
        return Wait::interrupted;
    const HANDLE handle = fd >= 0 ? reinterpret_cast<HANDLE> (::_get_osfhandle (fd)) : INVALID_HANDLE_VALUE;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        const Input input = inputOf (handle);
        if (input == Input::ready)
            return Wait::ready;
        DWORD left = INFINITE;
        if (timeoutMs >= 0)
            left = DWORD (std::max<int64_t> (0, std::chrono::duration_cast<std::chrono::milliseconds> (
                                                   until - std::chrono::steady_clock::now()).count()));
        if (input == Input::lookAgain)
            left = std::min<DWORD> (left, 10);
        const HANDLE handles[2] = { wakeEvent, handle };
        const DWORD woke = ::WaitForMultipleObjects (input == Input::waitable ? 2 : 1, handles, FALSE, left);
        if (happened())
            return Wait::interrupted;
        if (woke == WAIT_FAILED)
            return Wait::timedOut;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= until)
            return inputOf (handle) == Input::ready ? Wait::ready : Wait::timedOut;
    }
}

#endif
