#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Hands the message loop the X events that would otherwise wait unseen.
// JUCE reads X events when the display connection becomes readable, but its
// painting also reads from that connection between two turns of the loop (it
// waits for the server to finish drawing), and every event read then goes
// into Xlib's own queue, where the loop's poll cannot see it. Once the window
// goes quiet, such an event (the Return that dismisses the final dialog, the
// window manager's request to close) would wait for the next event from the
// server, however long that takes. Ten times a second this passes anything
// waiting in that queue to the loop. Elsewhere than X11 it does nothing.
// Message thread only.
class X11EventFlusher : private juce::Timer
{
public:
    X11EventFlusher();
    ~X11EventFlusher() override;

    // Passes the waiting events to the loop at once; true if there were any.
    static bool flush();

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE (X11EventFlusher)
};
