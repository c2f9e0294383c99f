#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <mutex>

// Hands texts to the screen reader. Texts may be posted from any thread (the
// worker posts while it holds the message-manager lock); they are spoken
// later, on the message thread, one by one in the order they were posted.
// Texts still waiting when the announcer is destroyed are dropped.
// Thread: built and destroyed on the message thread; post from any thread.
class Announcer : private juce::AsyncUpdater
{
public:
    // Speaks one text. Always called on the message thread.
    using Speak = std::function<void (const juce::String& text)>;

    explicit Announcer (Speak speakToUse = speakPolitely);
    ~Announcer() override;

    // Any thread.
    void post (const juce::String& text);

    // The real voice: a polite announcement, queued behind whatever the
    // screen reader is saying instead of cutting it short.
    static void speakPolitely (const juce::String& text);

private:
    void handleAsyncUpdate() override;

    Speak speak;
    std::mutex pendingMutex;
    juce::StringArray pending;

    JUCE_DECLARE_NON_COPYABLE (Announcer)
};
