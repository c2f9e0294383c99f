#include "Announcer.h"

#include <juce_gui_basics/juce_gui_basics.h>

Announcer::Announcer (Speak speakToUse)
    : speak (std::move (speakToUse))
{
}

Announcer::~Announcer()
{
    cancelPendingUpdate();
}

void Announcer::post (const juce::String& text)
{
    {
        const std::lock_guard<std::mutex> lock (pendingMutex);
        pending.add (text);
    }
    triggerAsyncUpdate();
}

void Announcer::speakPolitely (const juce::String& text)
{
    // Medium is the priority that waits its turn on every platform: low may
    // be spoken over other speech, high interrupts it.
    juce::AccessibilityHandler::postAnnouncement (text, juce::AccessibilityHandler::AnnouncementPriority::medium);
}

void Announcer::handleAsyncUpdate()
{
    juce::StringArray texts;
    {
        const std::lock_guard<std::mutex> lock (pendingMutex);
        texts.swapWith (pending);
    }
    for (const auto& text : texts)
        speak (text);
}
