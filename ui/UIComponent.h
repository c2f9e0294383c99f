#pragma once

#include "Announcer.h"
#include "ProgressMirror.h"
#include "StatusLine.h"
#include "UpdateButton.h"
#include "UpdateLog.h"
#include "UpdateLogFile.h"
#include "UpdateLogWriter.h"
#include "Updater.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>

// The two search texts, indexed by the updater's isDeviceFound (false 0, true 1).
extern const juce::String deviceStatusTexts[2];

// The update panel: logo, the fixed version line, the status line, the
// progress bar and the "Update" button on a black 400 x 200 area. It owns the
// updater and is itself the worker thread "UpdaterThread", which makes every
// call into the updater and drives the whole update, one step per turn.
// It holds the keyboard focus when its window opens: Return presses "Update",
// Tab reaches the button while it is enabled. To a screen reader it is a group
// titled with the version line, and it announces the status line's changes
// and the final dialog.
// Thread: built, painted, clicked and destroyed on the message thread; run()
// on the worker, which changes controls only under a MessageManagerLock built
// for its own thread.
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
    UpdatePhase searchTurn();
    UpdatePhase stepTurn (UpdatePhase phase);
    void finalTurn (UpdatePhase phase);
    void showSearchResult (bool severalAttached);
    void publishProgress() noexcept { progressMirror.publish (progress); }
    static void requestQuit();
    // Worker thread: the log of the update, begun at the click and handed to
    // the writer at every phase change and at the end. Whether it could be
    // written changes nothing of the update, and the disk holds up no step.
    void beginLog();
    void writeLog();
    // Worker thread: gives the last write up to the writer's final wait to
    // reach the disk, less if the worker is told to exit.
    void waitForLog();
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    std::unique_ptr<Updater> updater;
    std::atomic<bool> updateRequested { false };
    // Worker thread only: the steps write it through their reference.
    double progress = -1.0;
    ProgressMirror progressMirror { -1.0 };
    // Declared before the controls: the status line announces through it.
    Announcer announcer;
    std::unique_ptr<UpdateButton> updateButton;
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<StatusLine> infoText;
    juce::Image logo;
    FinalDialog finalDialog;
    // Worker thread only: whether the status line shows the several-instruments notice.
    bool showingSeveral = false;
    // Worker thread only, like the updater they record.
    UpdateLog updateLog;
    // Its destruction, after the worker's end, waits only briefly for the disk.
    UpdateLogWriter logWriter;
    UpdatePhase lastStepPhase = UpdatePhase::Searching;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UIComponent)
};
