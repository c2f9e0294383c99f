#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Placeholder for the update panel: a plain 400 x 200 area.
class UIComponent : public juce::Component
{
public:
    UIComponent() { setSize (400, 200); }
};
