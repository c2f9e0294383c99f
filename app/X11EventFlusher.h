#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

// Hands the message loop the X events that would otherwise wait unseen.
// JUCE reads X events when the display connection becomes readable, but its
// painting also reads from that connection between two turns of the loop (it
// waits for the server to finish drawing), and every event read then goes
// into Xlib's own queue, where the loop's poll cannot see it. Once the window
// goes quiet, such an event (the Return that dismisses the final dialog, the
// window manager's request to close) would wait for the next event from the
// server, however long that takes. Ten times a second this looks at that
// queue, and an event that has waited at its head for a whole tick is passed
// to the loop; anything younger is left to the loop's own turn. Elsewhere
// than X11 it does nothing. Message thread only.
class X11EventFlusher : private juce::Timer
{
public:
    X11EventFlusher();
    ~X11EventFlusher() override;

    // Passes the waiting events to the loop at once; true if there were any.
    static bool flush();

private:
    // What identifies the event at the head of Xlib's queue.
    struct Head
    {
        unsigned long serial;
        int type;
        unsigned long window;

        bool operator== (const Head& other) const
        {
            return serial == other.serial && type == other.type && window == other.window;
        }
    };

    static std::optional<Head> headOfQueue();
    void timerCallback() override;

    std::optional<Head> lastHead;

    JUCE_DECLARE_NON_COPYABLE (X11EventFlusher)
};
