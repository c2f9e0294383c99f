#include "DisplayProbe.h"

#include <juce_core/system/juce_TargetPlatform.h>

#if JUCE_LINUX || JUCE_BSD
 #include <cstdlib>
 #include <dlfcn.h>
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
    // own first call tells it; this probe now comes first.
    initThreads();

    void* connection = openDisplay (display);
    if (connection == nullptr)
        return false;
    closeDisplay (connection);
    return true;
#else
    return true;
#endif
}
