#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// A top-level window for one component that needs no window system: its
// stand-in peer gives the component a window handle (so that it and its
// children have accessibility handlers) and holds the keyboard focus, and key
// presses can be delivered through it as the window system would.
// Thread: the test's (message) thread.
class HeadlessWindow : public juce::Component
{
public:
    explicit HeadlessWindow (juce::Component& content);
    ~HeadlessWindow() override;

    // Delivers a key press to the focused component, as a real window does
    // (the focused component first, then its parents, then Tab traversal).
    bool pressKey (const juce::KeyPress& key);

protected:
    juce::ComponentPeer* createNewPeer (int styleFlags, void* nativeWindow) override;

private:
    juce::Component& content;

    JUCE_DECLARE_NON_COPYABLE (HeadlessWindow)
};
