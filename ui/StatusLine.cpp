#include "StatusLine.h"

namespace
{
// Read on the message thread, where screen readers ask.
class StatusValue : public juce::AccessibilityTextValueInterface
{
public:
    explicit StatusValue (const juce::DrawableText& lineToRead) : line (lineToRead) {}

    bool isReadOnly() const override { return true; }
    juce::String getCurrentValueAsString() const override { return line.getText(); }
    void setValueAsString (const juce::String&) override {}

private:
    const juce::DrawableText& line;
};

class StatusLineHandler : public juce::AccessibilityHandler
{
public:
    explicit StatusLineHandler (juce::DrawableText& line)
        : juce::AccessibilityHandler (line, juce::AccessibilityRole::staticText, {},
                                      { std::make_unique<StatusValue> (line) })
    {
    }

    // A title of its own, so that the text is not read twice, as title and as value.
    juce::String getTitle() const override { return "Status"; }
};
} // namespace

StatusLine::StatusLine (Announcer& announcerToUse)
    : announcer (announcerToUse)
{
    // Drawables are hidden from screen readers unless asked for.
    setAccessible (true);
}

void StatusLine::show (const juce::String& newText)
{
    if (newText == getText())
        return;

    setText (newText);
    announcer.post (newText);
}

std::unique_ptr<juce::AccessibilityHandler> StatusLine::createAccessibilityHandler()
{
    return std::make_unique<StatusLineHandler> (*this);
}
