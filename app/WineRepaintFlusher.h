#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Keeps the windows painting when the Windows program runs under Wine.
// JUCE's Windows windows hand their pending repaints to the system on each
// vertical blank that DXGI reports; Wine never reports one, so a window would
// be painted once and then stay as it was. Under Wine this pushes out every
// window's pending repaints about 60 times a second; anywhere else it does
// nothing. Message thread only.
class WineRepaintFlusher : private juce::Timer
{
public:
    WineRepaintFlusher();
    ~WineRepaintFlusher() override;

    static bool isRunningUnderWine();

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE (WineRepaintFlusher)
};
