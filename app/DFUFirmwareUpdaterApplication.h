#pragma once

#include "WineRepaintFlusher.h"
#include "X11EventFlusher.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The application object: names the program, creates the one main window and
// deletes it again at shut-down. Every quit request ends the message loop.
// Lives on the message thread; only systemRequestedQuit is also called from
// the worker thread, and it only posts a message.
class DFUFirmwareUpdaterApplication : public juce::JUCEApplication
{
public:
    DFUFirmwareUpdaterApplication() = default;
    ~DFUFirmwareUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    // The one top-level window: native title bar, close button only, sized by
    // its content and centred. Closing it asks the application to quit.
    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (juce::String name);
        void closeButtonPressed() override;

    private:
        // Only active when the Windows program runs under Wine.
        WineRepaintFlusher repaintFlusher;
        // Only active on X11: no key or close request waits unseen.
        X11EventFlusher eventFlusher;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};
