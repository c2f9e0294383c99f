/*
 * Puts a component into a top-level window that has no window system behind it. Adding the window
 * to the desktop makes JUCE call createNewPeer, which supplies a peer that stores its bounds,
 * reports itself focused and ignores requests to show or paint. Keys given to pressKey enter
 * through that peer and then take JUCE's usual route. The content is borrowed and stays with its
 * owner.
 */
#include "HeadlessWindow.h"

namespace
{
// Always focused, never shown; remembers only its bounds.
class HeadlessPeer : public juce::ComponentPeer
{
public:
    HeadlessPeer (juce::Component& c, int styleFlags) : juce::ComponentPeer (c, styleFlags), bounds (c.getBounds()) {}

    // Must not be null, because JUCE creates accessibility handlers only for components whose
    // window has a native handle.
    void* getNativeHandle() const override { return const_cast<HeadlessPeer*> (this); }
    void setVisible (bool) override {}
    void setTitle (const juce::String&) override {}
    void setBounds (const juce::Rectangle<int>& newBounds, bool) override { bounds = newBounds; }
    juce::Rectangle<int> getBounds() const override { return bounds; }
    juce::Point<float> localToGlobal (juce::Point<float> p) override { return p + bounds.getPosition().toFloat(); }
    juce::Point<float> globalToLocal (juce::Point<float> p) override { return p - bounds.getPosition().toFloat(); }
    void setMinimised (bool) override {}
    bool isMinimised() const override { return false; }
    void setFullScreen (bool) override {}
    bool isFullScreen() const override { return false; }
    void setIcon (const juce::Image&) override {}
    // The point is relative to the window, so the bounds are moved to the origin before the test.
    bool contains (juce::Point<int> p, bool) const override { return bounds.withZeroOrigin().contains (p); }
    OptionalBorderSize getFrameSizeIfPresent() const override { return OptionalBorderSize { juce::BorderSize<int>() }; }
    juce::BorderSize<int> getFrameSize() const override { return {}; }
    bool setAlwaysOnTop (bool) override { return false; }
    void toFront (bool) override {}
    void toBehind (juce::ComponentPeer*) override {}
    bool isFocused() const override { return true; }
    void grabFocus() override {}
    void repaint (const juce::Rectangle<int>&) override {}
    void performAnyPendingRepaintsNow() override {}
    void setAlpha (float) override {}
    juce::StringArray getAvailableRenderingEngines() override { return {}; }
    void textInputRequired (juce::Point<int>, juce::TextInputTarget&) override {}

private:
    juce::Rectangle<int> bounds;
};
} // namespace

HeadlessWindow::HeadlessWindow (juce::Component& contentToHold)
    : content (contentToHold)
{
    addAndMakeVisible (content);
    setBounds (content.getLocalBounds());
    setVisible (true);
    // Comes last because the new peer copies the window's bounds when it is made.
    addToDesktop (0);
}

HeadlessWindow::~HeadlessWindow()
{
    removeChildComponent (&content);
    removeFromDesktop();
}

bool HeadlessWindow::pressKey (const juce::KeyPress& key)
{
    auto* peer = getPeer();
    return peer != nullptr && peer->handleKeyPress (key);
}

juce::ComponentPeer* HeadlessWindow::createNewPeer (int styleFlags, void*)
{
    // JUCE takes ownership and deletes the peer when the window leaves the desktop.
    return new HeadlessPeer (*this, styleFlags);
}
