/*
 * Sends keys and mouse events through a HeadlessWindow's peer and checks where the focus goes and
 * whether an update starts. The first test runs every key sequence against every search state,
 * each time with a new panel, and reads the updater's transcript to see if the first step was
 * called. The second walks the focus between panel and button and checks that the outline follows
 * keyboard focus but not mouse focus, first by the button's own answer and then in rendered
 * pixels.
 */
#include "HeadlessWindow.h"
#include "PanelHarness.h"

#include <gtest/gtest.h>

namespace
{
using Search = ScriptedUpdater::Search;
using Step = ScriptedUpdater::Step;

const juce::KeyPress tab (juce::KeyPress::tabKey);
const juce::KeyPress shiftTab (juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0);
const juce::KeyPress space (juce::KeyPress::spaceKey);
const juce::KeyPress returnKey (juce::KeyPress::returnKey);

// The cast to a reference throws if the button is of another type, so a wrong type fails the test
// instead of leaving a null pointer.
UpdateButton& updateButton (PanelHarness& h) { return dynamic_cast<UpdateButton&> (h.button()); }

// Presses the left mouse button at one point of the window and lets it go at another.
void mouseDrag (HeadlessWindow& window, juce::Point<float> from, juce::Point<float> to)
{
    auto* peer = window.getPeer();
    const auto t = juce::Time::currentTimeMillis();
    // Press, drag and release are three separate events with rising times. The second still holds
    // the left button, and the third has no modifiers, which is what makes it the release.
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, from, juce::ModifierKeys::leftButtonModifier,
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, t);
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, to, juce::ModifierKeys::leftButtonModifier,
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, t + 10);
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, to, {},
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, t + 20);
}
} // namespace

TEST (Keyboard, ReturnOrTabThenSpaceStartTheUpdateOnlyWhileTheButtonIsEnabled)
{
    // enabled is the button state expected once all searches have gone through.
    struct State { const char* name; std::vector<Search> searches; bool enabled; };
    const State states[] = {
        { "instrument found", { { 1, true } }, true },
        { "no instrument", { { 0, false } }, false },
        { "two instruments", { { 1, true }, { -1, true } }, false },
    };
    // starts says what the keys do when the button is enabled; with a disabled button no sequence
    // may start anything.
    struct Keys { const char* name; std::vector<juce::KeyPress> keys; bool starts; };
    // The focus begins on the panel, where Return starts the update but Space does not. One Tab in
    // either direction reaches the button, and there both keys work. A second Tab goes back to the
    // panel, so "Tab, Tab, Space" must do nothing.
    const Keys sequences[] = {
        { "Return", { returnKey }, true },
        { "Tab, Space", { tab, space }, true },
        { "Shift+Tab, Space", { shiftTab, space }, true },
        { "Tab, Return", { tab, returnKey }, true },
        { "Space", { space }, false },
        { "Tab, Tab, Space", { tab, tab, space }, false },
        { "another key", { juce::KeyPress ('u') }, false },
    };

    for (const auto& state : states)
        for (const auto& sequence : sequences)
        {
            SCOPED_TRACE (std::string (state.name) + ": " + sequence.name);
            // A new harness for each pair, so no focus or pending request carries over from the
            // one before.
            PanelHarness h (std::make_unique<ScriptedUpdater> (state.searches, std::vector<Step> { { UpdatePhase::Initialising } }));
            HeadlessWindow window (h.panel());
            for (size_t i = 0; i < state.searches.size(); ++i)
                ASSERT_TRUE (h.letOneCallThrough());
            ASSERT_EQ (h.button().isEnabled(), state.enabled);

            // The window's focus goes to the panel, as when it opens.
            window.grabKeyboardFocus();
            ASSERT_TRUE (h.panel().hasKeyboardFocus (false));

            for (const auto& key : sequence.keys)
                window.pressKey (key);
            // Lets messages posted by the key presses arrive before the updater's next call goes
            // through.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
            ASSERT_TRUE (h.letOneCallThrough());        // the turn that would take the request
            // Both calls are let through even when no start is expected, so a wrongly accepted key
            // would have had its chance to reach the first step.
            ASSERT_TRUE (h.letOneCallThrough());

            // Started exactly as a click starts it: the request is taken and
            // the first step follows.
            const bool starts = sequence.starts && state.enabled;
            const auto calls = h.updater().transcript();
            // Compared as truth values, so a missing start and an unwanted one both fail.
            EXPECT_EQ (std::find (calls.begin(), calls.end(), "stepInitialise") != calls.end(), starts);
            EXPECT_EQ (h.statusText() == "Initialising ...", starts) << h.statusText();
        }
}

TEST (Keyboard, TabReachesTheButtonOnlyWhileItIsEnabledAndOnlyThenIsTheOutlineDrawn)
{
    PanelHarness h (std::make_unique<ScriptedUpdater> (std::vector<Search> { { 0, false }, { 1, true } }));
    HeadlessWindow window (h.panel());
    auto& button = updateButton (h);
    window.grabKeyboardFocus();

    ASSERT_TRUE (h.letOneCallThrough());                  // nothing attached: the button is disabled
    // The button is the one place the focus could move to, so while it is disabled both directions
    // end on the panel again.
    for (const auto& key : { tab, shiftTab })
    {
        window.pressKey (key);
        EXPECT_TRUE (h.panel().hasKeyboardFocus (false)) << "a disabled button is skipped";
    }

    ASSERT_TRUE (h.letOneCallThrough());                  // found: enabled
    for (const auto& key : { tab, shiftTab })
    {
        SCOPED_TRACE (key.getTextDescription());
        // Puts the focus back on the panel, so each direction is tested from the same start.
        window.grabKeyboardFocus();
        ASSERT_TRUE (h.panel().hasKeyboardFocus (false));
        EXPECT_FALSE (button.showsFocusOutline());
        window.pressKey (key);
        EXPECT_TRUE (button.hasKeyboardFocus (false));
        EXPECT_TRUE (button.showsFocusOutline());
        window.pressKey (key);
        EXPECT_TRUE (h.panel().hasKeyboardFocus (false)) << "the focus goes round: panel, button, panel";
        EXPECT_FALSE (button.showsFocusOutline());
    }

    // Pressed on with the mouse and let go off it: the button has the focus,
    // from the mouse, so no outline; and nothing was clicked.
    mouseDrag (window, { 200.0f, 177.0f }, { 200.0f, 60.0f });
    // The press at y 177 was on the button and the release at y 60 above it, which moves the focus
    // but does not count as a click.
    EXPECT_TRUE (button.hasKeyboardFocus (false));
    EXPECT_FALSE (button.showsFocusOutline());
    EXPECT_EQ (h.statusText(), "Veltaro detected - click Update to start...");

    // Rendered: the outline is on the button's edge only when it came by keyboard.
    const auto edge = [&] { return h.panel().createComponentSnapshot ({ 0, 0, 400, 200 }).getPixelAt (200, 166); };
    // Taken before any further key, while the button still has its focus from the mouse.
    const auto mouseEdge = edge();
    // Leaves the button and comes back to it, so that it now holds the focus by keyboard and the
    // same pixel can be compared.
    window.pressKey (shiftTab);
    window.pressKey (tab);
    ASSERT_TRUE (button.showsFocusOutline());
    EXPECT_EQ (edge(), juce::Colours::white);
    EXPECT_NE (mouseEdge, juce::Colours::white);
}
