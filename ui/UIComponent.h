#pragma once

#include "Announcer.h"
#include "MessageThreadHold.h"
#include "ProgressMirror.h"
#include "StatusLine.h"
#include "UpdateButton.h"
#include "UpdateLogFile.h"
#include "UpdateSession.h"
#include "Updater.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>

// The two search texts, indexed by the updater's isDeviceFound (false 0, true 1).
extern const juce::String deviceStatusTexts[2];

// The update panel: logo, the fixed version line, the status line, the
// progress bar and the "Update" button on a black 400 x 200 area. It owns the
// updater and is itself the worker thread "UpdaterThread", which drives the
// update's session (every call into the updater), one turn per poll interval,
// and shows what each turn leaves to show.
// It holds the keyboard focus when its window opens: Return presses "Update",
// Tab reaches the button while it is enabled. To a screen reader it is a group
// titled with the version line, and it announces the status line's changes
// and the final dialog.
// Thread: built, painted, clicked and destroyed on the message thread; run()
// on the worker, which changes controls only while it holds the message thread
// (MessageThreadHold, as a MessageManagerLock built for its own thread).
class UIComponent : public juce::Component,
                    public juce::Button::Listener,
                    public juce::Thread
{
public:
    // Shows the final dialog and returns once the user has dismissed it (or
    // the calling thread is told to exit). Called on the worker thread,
    // holding no lock.
    using FinalDialog = std::function<void (const juce::String& title, const juce::String& body)>;

    UIComponent();
    explicit UIComponent (std::unique_ptr<Updater> updaterToUse,
                          FinalDialog finalDialogToUse = showAlertWindow,
                          Announcer::Speak speak = Announcer::speakPolitely,
                          UpdateLogFile logFileToUse = UpdateLogFile());
    ~UIComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;
    bool keyPressed (const juce::KeyPress& key) override;
    std::unique_ptr<juce::ComponentTraverser> createFocusTraverser() override;

    void run() override;
    // Worker thread: sets the status line if the message-manager lock is gained.
    void setInfoText (const juce::String& text);

    // Message thread: the value the progress bar is showing.
    double getShownProgress() noexcept { return progressMirror.shown(); }

    // Shown on the status line while more than one instrument is attached.
    static const juce::String severalInstrumentsText;
    // The fixed line above the status line.
    static const juce::String versionLineText;

    // The real final dialog: a modal alert window with the information icon and "OK".
    // Worker thread.
    static void showAlertWindow (const juce::String& title, const juce::String& body);

private:
    void searchTurn();
    void stepTurn();
    void finalTurn();
    void showSearchResult();
    static void requestQuit();
    // The program's version as the log names it; the tests run the panel
    // without an application object.
    static juce::String programVersion();
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    std::unique_ptr<Updater> updater;
    // Worker thread only, like the updater it drives; its log writer's
    // destruction, after the worker's end, waits only briefly for the disk.
    UpdateSession session;
    std::atomic<bool> updateRequested { false };
    ProgressMirror progressMirror { -1.0 };
    // Declared before the controls: the status line announces through it.
    Announcer announcer;
    std::unique_ptr<UpdateButton> updateButton;
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<StatusLine> infoText;
    juce::Image logo;
    FinalDialog finalDialog;
    // The worker's, for every block that changes controls.
    MessageThreadHold messageThreadHold { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UIComponent)
};
