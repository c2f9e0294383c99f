#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The panel's text button, usable from the keyboard: Space presses it while it
// has the focus (Return already does), and it draws a focus outline only when
// the focus reached it from the keyboard, so that it looks to a mouse user as
// it always has. Message thread only.
class UpdateButton : public juce::TextButton
{
public:
    explicit UpdateButton (const juce::String& name);

    // True while the button has the focus and got it from the keyboard.
    bool showsFocusOutline() const;

    bool keyPressed (const juce::KeyPress& key) override;

protected:
    void paintButton (juce::Graphics& g, bool highlighted, bool down) override;
    void focusGained (FocusChangeType cause) override;
    void focusLost (FocusChangeType cause) override;

private:
    // How the focus last arrived; kept while the window is in the background,
    // so that the outline comes back with the window's focus.
    bool focusFromKeyboard = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateButton)
};
