/*
 * Compares what a screen reader would find and hear with what the panel shows during scripted
 * updates. PanelHarness holds the updater's calls back, so a test can let one through and check
 * the panel at a known moment. Tests that look at accessibility handlers also put the panel into a
 * HeadlessWindow, because JUCE gives a component no handler without a window. The announcement
 * test needs no window: it lets the update run to its end and compares everything the harness
 * recorded.
 */
#include "HeadlessWindow.h"
#include "PanelHarness.h"

#include <gtest/gtest.h>

namespace
{
using Search = ScriptedUpdater::Search;
using Step = ScriptedUpdater::Step;
using Texts = std::vector<juce::String>;

// The space at the end belongs to the text: status and announcement are compared exactly.
const char* const searching = "Looking for Veltaro ... ";
const char* const detected = "Veltaro detected - click Update to start...";
const char* const several = "Several Veltaros attached - remove all but one";
// The end of a final dialog's text, which is announced along with its title and message.
const char* const pressOk = "\n\n\n\tPress OK to exit";

// JUCE returns null while the component is in no window, so a HeadlessWindow has to exist before
// this is called. It throws because the ASSERT macros cannot be used in a function that returns a
// value; GoogleTest reports the exception as a failure of the test.
juce::AccessibilityHandler& handlerOf (juce::Component& c)
{
    auto* handler = c.getAccessibilityHandler();
    if (handler == nullptr)
        throw std::runtime_error ("no accessibility handler for " + c.getName().toStdString());
    return *handler;
}

// What a screen reader finds on the three controls at one moment.
struct Exposed
{
    const char* moment;
    const char* status;
    const char* buttonTitle;
    bool buttonEnabled;
    // -1.0 is expected until a step has reported progress, which includes the moment right after
    // the click.
    double barValue;
};

// Returns nothing so that the ASSERT macros can be used. A failed one leaves this function but not
// the calling test.
void expectExposed (PanelHarness& h, const Exposed& e)
{
    SCOPED_TRACE (e.moment);

    auto& status = handlerOf (h.status());
    EXPECT_EQ (status.getRole(), juce::AccessibilityRole::staticText);
    // The title stays the same throughout; the changing text is exposed as the value, and
    // read-only, so a screen reader cannot set it.
    EXPECT_EQ (status.getTitle(), "Status");
    ASSERT_NE (status.getValueInterface(), nullptr);
    EXPECT_TRUE (status.getValueInterface()->isReadOnly());
    EXPECT_EQ (status.getValueInterface()->getCurrentValueAsString(), e.status);

    auto& button = handlerOf (h.button());
    EXPECT_EQ (button.getRole(), juce::AccessibilityRole::button);
    EXPECT_EQ (button.getTitle(), e.buttonTitle);
    EXPECT_EQ (button.getComponent().isEnabled(), e.buttonEnabled);
    // The press action is expected at disabled moments too; being disabled is reported by
    // isEnabled and not by removing the action.
    EXPECT_TRUE (button.getActions().contains (juce::AccessibilityActionType::press));

    auto& bar = handlerOf (h.bar());
    EXPECT_EQ (bar.getRole(), juce::AccessibilityRole::progressBar);
    ASSERT_NE (bar.getValueInterface(), nullptr);
    // An exact comparison of doubles works here because -1.0, 0.5 and 0.25 have exact binary
    // forms.
    EXPECT_EQ (bar.getValueInterface()->getCurrentValue(), e.barValue);
}
} // namespace

TEST (Accessibility, ThePanelIsAGroupTitledWithTheFixedVersionLine)
{
    PanelHarness h (std::make_unique<ScriptedUpdater>());
    // Declared after the harness and so destroyed before it: the window lets go of the panel while
    // the panel still exists.
    HeadlessWindow window (h.panel());
    auto& panel = handlerOf (h.panel());
    EXPECT_EQ (panel.getRole(), juce::AccessibilityRole::group);
    EXPECT_EQ (panel.getTitle(), "This will update the Veltaro firmware to version 2.0.2");
    EXPECT_TRUE (h.panel().getWantsKeyboardFocus());

    // A screen reader reaches the three controls below it.
    const auto children = panel.getChildren();
    // The casts give the three controls one common type, without which the braced list has no
    // element type to loop over.
    for (auto* child : { static_cast<juce::Component*> (&h.status()), static_cast<juce::Component*> (&h.bar()),
                         static_cast<juce::Component*> (&h.button()) })
        EXPECT_NE (std::find (children.begin(), children.end(), child->getAccessibilityHandler()), children.end())
            << child->getName();
}

TEST (Accessibility, StatusLineButtonAndBarExposeWhatThePanelShowsThroughAnUpdate)
{
    // Each letOneCallThrough below uses up one call: the search first, then the turn that takes
    // the click, then the three steps.
    PanelHarness h (std::make_unique<ScriptedUpdater> (
        std::vector<Search> { { 1, true } },
        std::vector<Step> { { UpdatePhase::Initialising, 0.5 }, { UpdatePhase::Erasing, 1.0 }, { UpdatePhase::Erasing, 0.25 } }));
    HeadlessWindow window (h.panel());

    expectExposed (h, { "at start", searching, "Update", false, -1.0 });
    ASSERT_TRUE (h.letOneCallThrough());
    expectExposed (h, { "instrument found", detected, "Update", true, -1.0 });
    h.click();
    // This call takes the click but runs no step yet, so the text has changed while the bar is
    // still at -1.0.
    ASSERT_TRUE (h.letOneCallThrough());
    expectExposed (h, { "click taken", "Initialising ...", "Please wait", false, -1.0 });
    ASSERT_TRUE (h.letOneCallThrough());
    expectExposed (h, { "halfway through initialising", "Initialising ...", "Please wait", false, 0.5 });
    // Two calls, for the erase step at 1.0 and the one at 0.25; the panel is checked after the
    // second.
    ASSERT_TRUE (h.letOneCallThrough());
    ASSERT_TRUE (h.letOneCallThrough());
    expectExposed (h, { "a quarter through erasing", "Erasing ...", "Please wait", false, 0.25 });
}

TEST (Accessibility, EveryNewStatusIsAnnouncedOnceFromTheMessageThreadAndTheFinalDialogAfterIt)
{
    const juce::String usbError = "USB could not be started on this computer.";
    struct Case
    {
        const char* name;
        std::vector<Search> searches;
        std::vector<Step> steps;
        // When set, the case has no search and no click, and this text is the single announcement
        // expected.
        juce::String usbStartError;
        Texts expected;
    };
    // "Initialising ..." is expected even where the script has no such step, because the click
    // itself brings it up. A failure adds no status text and is announced by its dialog alone,
    // whereas a completed update announces "Finished" and then the dialog.
    const Case cases[] = {
        { "a whole update, with repeated search results and repeated steps",
          // Found, then a change that leaves the text as it is; two
          // instruments, reported twice; back to one.
          { { 0, false }, { 1, false }, { 1, true }, { -1, true }, { -1, true }, { 0, true } },
          { { UpdatePhase::Initialising, 0.5 }, { UpdatePhase::Erasing, 1.0 }, { UpdatePhase::Erasing, 0.5 },
            { UpdatePhase::Programming, 1.0 }, { UpdatePhase::Programming, 0.5 }, { UpdatePhase::TidyingUp, 1.0 },
            { UpdatePhase::TidyingUp, 0.5 }, { UpdatePhase::Complete, 1.0 } },
          {},
          { searching, detected, several, detected, "Initialising ...", "Erasing ...", "Programming ...",
            "Tidying up ...", "Finished", "Update Complete. " + Updater::successText() + pressOk } },
        { "a failure while programming",
          { { 1, true } },
          { { UpdatePhase::Erasing, 1.0 }, { UpdatePhase::Programming, 1.0 }, { UpdatePhase::Programming, 0.3 },
            { UpdatePhase::Failed, {}, "Guru meditation 0x420." } },
          {},
          { searching, detected, "Initialising ...", "Erasing ...", "Programming ...",
            juce::String ("Update Failed. Guru meditation 0x420.") + pressOk } },
        { "a failure while initialising",
          { { 1, true } },
          { { UpdatePhase::Failed, {}, "Guru meditation 0x212." } },
          {},
          { searching, detected, "Initialising ...", juce::String ("Update Failed. Guru meditation 0x212.") + pressOk } },
        { "no USB", {}, {}, usbError, { usbError } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto updater = std::make_unique<ScriptedUpdater> (c.searches, c.steps);
        // Has to be set before the harness is built, because the move below leaves this pointer
        // empty.
        updater->usbStartError = c.usbStartError;
        PanelHarness h (std::move (updater));

        if (c.usbStartError.isEmpty())
        {
            // One call for each scripted search, so the button has reached its final state before
            // it is clicked.
            for (size_t i = 0; i < c.searches.size(); ++i)
                ASSERT_TRUE (h.letOneCallThrough());
            ASSERT_TRUE (h.button().isEnabled());
            h.click();
            // From here the calls are no longer let through singly. The messages are pumped until
            // the panel's thread has ended.
            h.updater().openGate();
            ASSERT_TRUE (PanelHarness::pumpUntil ([&] { return ! h.panel().isThreadRunning(); }));
        }
        // Whatever is still queued reaches the screen reader.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

        // The whole list is compared in order, so a repeated, missing or misplaced announcement
        // fails.
        EXPECT_EQ (h.announcedTexts(), c.expected);
        for (const auto& a : h.announcements())
            EXPECT_TRUE (a.onMessageThread) << a.text;
    }
}
