#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

// The panel's controls as screen readers walk them: top to bottom, disabled
// ones included, so that a disabled "Update" is read as unavailable instead of
// being missing (JUCE's own walk leaves disabled components out). The panel's
// own place among its siblings is left to JUCE. Keyboard focus is not affected.
// Thread: message thread.
class ControlsForScreenReaders : public juce::ComponentTraverser
{
public:
    explicit ControlsForScreenReaders (juce::Component& panelToWalk);

    juce::Component* getDefaultComponent (juce::Component* parent) override;
    juce::Component* getNextComponent (juce::Component* current) override;
    juce::Component* getPreviousComponent (juce::Component* current) override;
    std::vector<juce::Component*> getAllComponents (juce::Component* parent) override;

private:
    juce::Component* neighbour (juce::Component* current, bool next);

    juce::Component& panel;
};
