#include "PanelHarness.h"

#include <gtest/gtest.h>

namespace
{
std::unique_ptr<PanelHarness> idlePanel()
{
    auto updater = std::make_unique<ScriptedUpdater>();
    updater->openGate();
    return std::make_unique<PanelHarness> (std::move (updater));
}

struct Box { const char* child; juce::Rectangle<int> bounds; };

// The children's fixed places, whatever the panel's own size.
const Box childBoxes[] = {
    { "Update Button", { 150, 165, 100, 24 } },
    { "Progress Bar", { 40, 125, 320, 24 } },
    { "infoText", { 0, 90, 400, 20 } },
};

juce::Rectangle<int> boundsOf (juce::Component& panel, const char* name)
{
    for (auto* c : panel.getChildren())
        if (c->getName() == name)
            return c->getBounds();
    return {};
}

// The smallest rectangle holding every pixel of the area that is not black.
juce::Rectangle<int> inkWithin (const juce::Image& image, juce::Rectangle<int> area)
{
    int left = area.getRight(), right = area.getX() - 1, top = area.getBottom(), bottom = area.getY() - 1;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt (x, y).getBrightness() > 0.15f)
            {
                left = std::min (left, x); right = std::max (right, x);
                top = std::min (top, y); bottom = std::max (bottom, y);
            }
    return right < left ? juce::Rectangle<int>() : juce::Rectangle<int> (left, top, right - left + 1, bottom - top + 1);
}
} // namespace

TEST (Panel, StartsWithADisabledUpdateButtonTheSearchTextAnIndeterminateBarAndARunningWorker)
{
    auto h = idlePanel();
    auto& panel = h->panel();

    EXPECT_EQ (panel.getBounds(), juce::Rectangle<int> (0, 0, 400, 200));
    EXPECT_EQ (panel.getThreadName(), "UpdaterThread");
    EXPECT_TRUE (panel.isThreadRunning());

    ASSERT_EQ (panel.getNumChildComponents(), 3);
    EXPECT_EQ (panel.getChildComponent (0)->getName(), "Update Button");
    EXPECT_EQ (panel.getChildComponent (1)->getName(), "Progress Bar");
    EXPECT_EQ (panel.getChildComponent (2)->getName(), "infoText");
    for (auto* c : panel.getChildren())
        EXPECT_TRUE (c->isVisible()) << c->getName();

    EXPECT_FALSE (h->button().isEnabled());
    EXPECT_EQ (h->button().getButtonText(), "Update");
    EXPECT_EQ (h->statusText(), "Looking for Veltaro ... ");
    EXPECT_EQ (h->status().getColour(), juce::Colours::white);
    EXPECT_EQ (h->status().getJustification(), juce::Justification (juce::Justification::centred));
    EXPECT_EQ (h->status().getFont().getHeight(), 15.0f);
    EXPECT_EQ (panel.getShownProgress(), -1.0);
}

TEST (Panel, ChildrenKeepTheirFixedPlacesWhenThePanelIsResized)
{
    auto h = idlePanel();
    for (const auto size : { juce::Point<int> (400, 200), juce::Point<int> (640, 480), juce::Point<int> (100, 50) })
    {
        h->panel().setSize (size.x, size.y);
        for (const auto& box : childBoxes)
            EXPECT_EQ (boundsOf (h->panel(), box.child), box.bounds) << box.child << " at panel size " << size.toString();
    }
    const auto box = h->status().getBoundingBox();
    EXPECT_EQ (box.topLeft, juce::Point<float> (0, 90));
    EXPECT_EQ (box.topRight, juce::Point<float> (400, 90));
    EXPECT_EQ (box.bottomLeft, juce::Point<float> (0, 110));
}

TEST (Panel, RendersTheLogoTheFixedVersionLineAndTheStatusLineOnBlack)
{
    auto h = idlePanel();
    const auto image = h->panel().createComponentSnapshot ({ 0, 0, 400, 200 }, true, 1.0f);

    for (const auto corner : { juce::Point<int> (0, 0), juce::Point<int> (399, 0), juce::Point<int> (0, 199),
                               juce::Point<int> (399, 199), juce::Point<int> (20, 160) })
        EXPECT_EQ (image.getPixelAt (corner.x, corner.y), juce::Colours::black) << corner.toString();

    // The 146 x 39 logo scaled to 50 pixels high and centred: about x 106 to 294, y 1 to 51.
    const auto logo = inkWithin (image, { 0, 0, 400, 60 });
    EXPECT_GE (logo.getX(), 106);
    EXPECT_LE (logo.getRight(), 295);
    EXPECT_GE (logo.getY(), 1);
    EXPECT_LE (logo.getBottom(), 51);
    EXPECT_GT (logo.getWidth(), 150) << "the logo is drawn scaled up, not at its own 146 pixels";
    EXPECT_NEAR (logo.getCentreX(), 200, 3);

    // One centred white line in each text row, nothing between them.
    for (const auto row : { juce::Rectangle<int> (0, 65, 400, 20), juce::Rectangle<int> (0, 90, 400, 20) })
    {
        const auto ink = inkWithin (image, row);
        EXPECT_FALSE (ink.isEmpty()) << row.toString();
        EXPECT_NEAR (ink.getCentreX(), 200, 4) << row.toString();
        EXPECT_GT (ink.getWidth(), 100) << row.toString();
    }
    EXPECT_TRUE (inkWithin (image, { 0, 52, 400, 12 }).isEmpty());
    EXPECT_TRUE (inkWithin (image, { 0, 110, 40, 90 }).isEmpty()) << "left of the bar and the button";
}

TEST (Panel, SeveralClicksBeforeTheWorkersTurnStartOneUpdate)
{
    auto updater = std::make_unique<ScriptedUpdater> (
        std::vector<ScriptedUpdater::Search> { { 1, true } },
        std::vector<ScriptedUpdater::Step> { { UpdatePhase::Initialising, 0.5 } });
    PanelHarness h (std::move (updater));

    ASSERT_TRUE (h.letOneCallThrough());                 // the instrument is found
    ASSERT_TRUE (h.button().isEnabled());
    h.click(); h.click(); h.click();
    ASSERT_TRUE (h.letOneCallThrough());                 // the turn that takes the click
    ASSERT_TRUE (h.letOneCallThrough());                 // the first step

    EXPECT_EQ (h.dialogs().size(), 0u);
    const std::vector<std::string> expected { "findDevice", "isDeviceFound", "isDeviceFound",
                                              "findDevice", "stepInitialise", "stepInitialise" };
    EXPECT_EQ (h.updater().transcript(), expected);
}

TEST (Panel, AClickOnTheDisabledButtonRequestsNothing)
{
    PanelHarness h (std::make_unique<ScriptedUpdater>());
    h.click();
    ASSERT_TRUE (h.letOneCallThrough());
    ASSERT_TRUE (h.letOneCallThrough());
    EXPECT_EQ (h.statusText(), "Looking for Veltaro ... ");
    const std::vector<std::string> expected { "findDevice", "findDevice", "findDevice" };
    EXPECT_EQ (h.updater().transcript(), expected);
}

TEST (Panel, TheFixedVersionLineReadsThisWillUpdateTheVeltaroFirmwareToVersion202)
{
    auto h = idlePanel();
    const auto shown = h->panel().createComponentSnapshot ({ 0, 0, 400, 200 }, true, 1.0f);

    // The row between the logo and the status line, as the sentence looks
    // when drawn on its own: white, height 15, centred in x 0 to 400, y 65 to 85.
    const auto sentence = [&] (const char* text)
    {
        juce::Image image (shown.getFormat(), 400, 200, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::black);
        g.setColour (juce::Colours::white);
        g.setFont (juce::Font (15.0f));
        g.drawText (text, 0, 65, 400, 20, juce::Justification::centred, true);
        return image;
    };
    const auto differingPixels = [&] (const juce::Image& expected)
    {
        int differing = 0;
        for (int y = 52; y < 90; ++y)
            for (int x = 0; x < 400; ++x)
                differing += shown.getPixelAt (x, y) != expected.getPixelAt (x, y) ? 1 : 0;
        return differing;
    };

    EXPECT_EQ (differingPixels (sentence ("This will update the Veltaro firmware to version 2.0.2")), 0);
    // The comparison tells one digit from another.
    EXPECT_GT (differingPixels (sentence ("This will update the Veltaro firmware to version 2.0.3")), 0);
}
