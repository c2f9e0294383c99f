#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class UIComponent;

// The main window's content: a black 400 x 200 area whose only child is the
// update panel. Message thread only.
class MainContentComponent : public juce::Component
{
public:
    MainContentComponent();
    ~MainContentComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    std::unique_ptr<UIComponent> panel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainContentComponent)
};
