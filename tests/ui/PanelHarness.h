#pragma once

#include "ScriptedUpdater.h"
#include "UIComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A panel driven by a ScriptedUpdater, with what a test needs to watch it:
// the controls found by their component names, the dialogs the worker asked
// for, what was handed to the screen reader, and ways to run the message loop
// while the worker takes its turns.
// Thread: the test's (message) thread.
class PanelHarness
{
public:
    // A dialog, with the time the user dismissed it (the stand-in returns at once).
    struct Dialog { juce::String title, body; std::chrono::steady_clock::time_point dismissed; };
    struct Announcement { juce::String text; bool onMessageThread; };

    explicit PanelHarness (std::unique_ptr<ScriptedUpdater> updater);
    ~PanelHarness();

    UIComponent& panel() { return *panelPtr; }
    ScriptedUpdater& updater() { return *updaterPtr; }

    juce::TextButton& button();
    juce::ProgressBar& bar();
    juce::DrawableText& status();
    juce::String statusText() { return status().getText(); }

    // Runs the message loop until the condition holds or the time is up.
    static bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 5000);
    // Lets the call the worker is held in return, and waits until the worker is
    // held in its next call (or has ended), with the progress bar caught up.
    bool letOneCallThrough();
    // Clicks "Update" as a user would (delivered through the message loop).
    void click();

    std::vector<Dialog> dialogs();
    std::vector<Announcement> announcements();
    // The texts announced so far.
    std::vector<juce::String> announcedTexts();
    // Deletes the panel now, by default letting every held call through first.
    void destroyPanel (bool openGateFirst = true);

private:
    ScriptedUpdater* updaterPtr;
    std::unique_ptr<UIComponent> panelPtr;
    std::mutex dialogMutex;
    std::vector<Dialog> shownDialogs;
    std::vector<Announcement> madeAnnouncements;
};
