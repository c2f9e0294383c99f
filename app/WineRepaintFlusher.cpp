#include "WineRepaintFlusher.h"

WineRepaintFlusher::WineRepaintFlusher()
{
    if (isRunningUnderWine())
        startTimerHz (60);
}

WineRepaintFlusher::~WineRepaintFlusher()
{
    stopTimer();
}

bool WineRepaintFlusher::isRunningUnderWine()
{
   #if JUCE_WINDOWS
    // Wine's ntdll exports its version query; Windows' own never does.
    juce::DynamicLibrary ntdll;
    return ntdll.open ("ntdll.dll") && ntdll.getFunction ("wine_get_version") != nullptr;
   #else
    return false;
   #endif
}

void WineRepaintFlusher::timerCallback()
{
    // Flushing can dispatch messages that close a window (the result dialog),
    // so the number of windows is read afresh on every turn.
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer (i))
            peer->performAnyPendingRepaintsNow();
}
