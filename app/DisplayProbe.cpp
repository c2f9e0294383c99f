#include "DisplayProbe.h"

#include <juce_core/system/juce_TargetPlatform.h>

#if JUCE_LINUX || JUCE_BSD
 #include <chrono>
 #include <condition_variable>
 #include <cstdlib>
 #include <dlfcn.h>
 #include <memory>
 #include <mutex>
 #include <string>
 #include <thread>
#endif

bool DisplayProbe::windowCanOpen()
{
#if JUCE_LINUX || JUCE_BSD
    const char* display = std::getenv ("DISPLAY");
    if (display == nullptr || *display == 0)
        return false;

    // The library the GUI toolkit loads itself; without it no window opens either.
    void* x11 = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (x11 == nullptr)
        return false;
    using InitThreads = int (*)();
    using OpenDisplay = void* (*) (const char*);
    using CloseDisplay = int (*) (void*);
    const auto initThreads = reinterpret_cast<InitThreads> (::dlsym (x11, "XInitThreads"));
    const auto openDisplay = reinterpret_cast<OpenDisplay> (::dlsym (x11, "XOpenDisplay"));
    const auto closeDisplay = reinterpret_cast<CloseDisplay> (::dlsym (x11, "XCloseDisplay"));
    if (initThreads == nullptr || openDisplay == nullptr || closeDisplay == nullptr)
        return false;

    // Xlib must hear of threads before any other call, as the GUI toolkit's
    // own first call tells it; this probe now comes first. It also makes the
    // connection below safe on a thread of its own.
    initThreads();

    // XOpenDisplay has no time limit of its own: it waits for the server's
    // first reply for as long as the connection stays open. So it runs on a
    // thread that is given up on after the limit. A thread given up on may
    // hold Xlib's locks for ever; nothing calls Xlib after that, because the
    // program then says it has no display and ends.
    struct Answer
    {
        std::mutex mutex;
        std::condition_variable given;
        bool done = false;
        bool opened = false;
    };
    const auto answer = std::make_shared<Answer>();
    std::thread connecting ([answer, openDisplay, closeDisplay, name = std::string (display)] {
        void* connection = openDisplay (name.c_str());
        if (connection != nullptr)
            closeDisplay (connection);
        const std::lock_guard<std::mutex> lock (answer->mutex);
        answer->done = true;
        answer->opened = connection != nullptr;
        answer->given.notify_all();
    });

    std::unique_lock<std::mutex> lock (answer->mutex);
    const bool done = answer->given.wait_for (lock, std::chrono::milliseconds (answerWithinMs), [&] { return answer->done; });
    const bool opened = answer->opened;
    lock.unlock();
    if (done)
        connecting.join();
    else
        connecting.detach();
    return opened;
#else
    return true;
#endif
}
