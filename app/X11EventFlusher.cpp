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

#if JUCE_LINUX
namespace
{
::Display* openDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}
} // namespace
#endif

std::optional<X11EventFlusher::Head> X11EventFlusher::headOfQueue()
{
   #if JUCE_LINUX
    if (auto* display = openDisplay())
    {
        // Only what Xlib has already read: with the queue not empty, neither
        // call makes a request or reads from the connection.
        juce::XWindowSystemUtilities::ScopedXLock lock;
        auto& x11 = *juce::X11Symbols::getInstance();

        if (x11.xEventsQueued (display, QueuedAlready) > 0)
        {
            XEvent event;
            x11.xPeekEvent (display, &event);
            return Head { event.xany.serial, event.type, (unsigned long) event.xany.window };
        }
    }
   #endif
    return std::nullopt;
}

bool X11EventFlusher::flush()
{
   #if JUCE_LINUX
    auto* display = openDisplay();

    if (display == nullptr || ! headOfQueue())
        return false;

    // The loop's own handler for the connection, as if it had become readable.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (juce::X11Symbols::getInstance()->xConnectionNumber (display));
    return true;
   #else
    return false;
   #endif
}

void X11EventFlusher::timerCallback()
{
    const auto head = headOfQueue();

    if (head && lastHead && *head == *lastHead)
    {
        flush();
        lastHead.reset();
        return;
    }

    lastHead = head;
}
