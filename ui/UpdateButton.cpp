#include "UpdateButton.h"

UpdateButton::UpdateButton (const juce::String& name)
    : juce::TextButton (name)
{
}

bool UpdateButton::showsFocusOutline() const
{
    return focusFromKeyboard && hasKeyboardFocus (false);
}

bool UpdateButton::keyPressed (const juce::KeyPress& key)
{
    if (key.isKeyCode (juce::KeyPress::spaceKey))
    {
        // Through the same path as a click, which ignores a disabled button.
        if (isEnabled())
            triggerClick();
        return true;
    }
    return juce::TextButton::keyPressed (key);
}

void UpdateButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    juce::TextButton::paintButton (g, highlighted, down);

    if (showsFocusOutline())
    {
        g.setColour (juce::Colours::white);
        g.drawRoundedRectangle (getLocalBounds().toFloat().reduced (1.0f), 6.0f, 2.0f);
    }
}

void UpdateButton::focusGained (FocusChangeType cause)
{
    // Focus given back with the window keeps the way it first came.
    if (cause == focusChangedByTabKey)
        focusFromKeyboard = true;
    else if (cause == focusChangedByMouseClick)
        focusFromKeyboard = false;
    repaint();
}

void UpdateButton::focusLost (FocusChangeType)
{
    repaint();
}
