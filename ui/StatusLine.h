#pragma once

#include "Announcer.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The panel's one-line status text. To a screen reader it is static text
// titled "Status" whose value is the text it shows, and every new text is
// announced; showing the text it already shows announces nothing.
// Thread: message thread, or a thread that holds the message-manager lock.
class StatusLine : public juce::DrawableText
{
public:
    explicit StatusLine (Announcer& announcerToUse);

    // Shows the text and, when it differs from the one shown, announces it.
    void show (const juce::String& newText);

private:
    // Every change goes through show, so that none is left unannounced.
    using juce::DrawableText::setText;

    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    Announcer& announcer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StatusLine)
};
