/*
 * Creates the panel and sets the size that the main window takes over from its content.
 */
#include "MainContentComponent.h"

#include "UIComponent.h"

MainContentComponent::MainContentComponent()
{
    panel = std::make_unique<UIComponent>();
    addAndMakeVisible (*panel);
    setSize (400, 200);
}

MainContentComponent::~MainContentComponent()
{
    panel = nullptr;
}

void MainContentComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF000000));
}

// Leaves the panel's bounds unchanged.
void MainContentComponent::resized()
{
}
