#if defined (__linux__)
 // The declarations of JUCE's X11 layer: its display and symbol table.
 #define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
 #include <juce_gui_basics/juce_gui_basics.h>
 #include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

#include "X11EventFlusher.h"

X11EventFlusher::X11EventFlusher()
{
   #if JUCE_LINUX
    startTimer (100);
   #endif
}

X11EventFlusher::~X11EventFlusher()
{
    stopTimer();
}

bool X11EventFlusher::flush()
{
   #if JUCE_LINUX
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (display == nullptr)
        return false;

    {
        // Only what Xlib has already read: no request, and nothing is read here.
        juce::XWindowSystemUtilities::ScopedXLock lock;

        if (juce::X11Symbols::getInstance()->xEventsQueued (display, QueuedAlready) <= 0)
            return false;
    }

    // The loop's own handler for the connection, as if it had become readable.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (juce::X11Symbols::getInstance()->xConnectionNumber (display));
    return true;
   #else
    return false;
   #endif
}

void X11EventFlusher::timerCallback()
{
    flush();
}
