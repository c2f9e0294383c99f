#include "UIComponent.h"

#include "ControlsForScreenReaders.h"
#include "FirmwarePayload.h"
#include "STM32USBUpdater.h"
#include "VeltaroBinaryData.h"

const juce::String deviceStatusTexts[2] = {
    "Looking for Veltaro ... ",
    "Veltaro detected - click Update to start..."
};

const juce::String UIComponent::severalInstrumentsText = "Several Veltaros attached - remove all but one";
const juce::String UIComponent::versionLineText = juce::String ("This will update the Veltaro firmware to version ") + firmwareVersion;

namespace
{
const char* const pressOkText = "\n\n\n\tPress OK to exit";

// The text the status line takes when a step hands over to the next phase;
// null when the step returned its own phase or failed.
const char* advanceText (UpdatePhase phase, UpdatePhase next)
{
    struct Advance { UpdatePhase from, to; const char* text; };
    static const Advance advances[] = {
        { UpdatePhase::Initialising, UpdatePhase::Erasing, "Erasing ..." },
        { UpdatePhase::Erasing, UpdatePhase::Programming, "Programming ..." },
        { UpdatePhase::Programming, UpdatePhase::TidyingUp, "Tidying up ..." },
        { UpdatePhase::TidyingUp, UpdatePhase::Complete, "Finished" },
    };
    for (const auto& a : advances)
        if (a.from == phase && a.to == next)
            return a.text;
    return nullptr;
}
} // namespace

UIComponent::UIComponent()
    : UIComponent (std::make_unique<STM32USBUpdater>())
{
}

UIComponent::UIComponent (std::unique_ptr<Updater> updaterToUse, FinalDialog finalDialogToUse,
                          Announcer::Speak speak, UpdateLogFile logFileToUse)
    : juce::Thread ("UpdaterThread"),
      updater (std::move (updaterToUse)),
      announcer (std::move (speak)),
      finalDialog (std::move (finalDialogToUse)),
      logWriter (std::move (logFileToUse))
{
    progress = -1.0;

    setWantsKeyboardFocus (true);
    // To a screen reader: a group, titled with the version line, that holds
    // the status line, the bar and the button. Tab still sees the whole window.
    setTitle (versionLineText);
    setFocusContainerType (FocusContainerType::focusContainer);

    updateButton = std::make_unique<UpdateButton> ("Update Button");
    addAndMakeVisible (*updateButton);
    updateButton->setButtonText (TRANS ("Update"));
    updateButton->addListener (this);

    progressBar = std::make_unique<juce::ProgressBar> (progressMirror.shown());
    addAndMakeVisible (*progressBar);
    progressBar->setName ("Progress Bar");

    infoText = std::make_unique<StatusLine> (announcer);
    addAndMakeVisible (*infoText);
    infoText->setName ("infoText");

    logo = juce::ImageCache::getFromMemory (VeltaroBinaryData::logo_png, VeltaroBinaryData::logo_pngSize);

    setSize (400, 200);

    updateButton->setEnabled (false);

    // With no USB there is nothing to search for: the status line says so
    // instead of promising a search that cannot succeed.
    infoText->show (updater->usbStartError.isEmpty() ? deviceStatusTexts[0] : updater->usbStartError);
    infoText->setJustification (juce::Justification::centred);
    infoText->setColour (juce::Colours::white);

    startThread();
}

UIComponent::~UIComponent()
{
    // Wait for the worker without a time limit: it may be inside a USB
    // transfer, and ending it forcibly would leave the updater in use while it
    // is deleted. Its lock attempts give up once it is told to exit, the
    // engine's transfers are bounded and the disk is the log writer's, so the
    // wait is short.
    stopThread (-1);
    updater = nullptr;
    updateButton = nullptr;
    progressBar = nullptr;
    infoText = nullptr;
}

void UIComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
    g.setColour (juce::Colours::black);
    g.drawImageWithin (logo, 0, 1, 400, 50, juce::RectanglePlacement::centred, false);
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (15.0f));
    g.drawText (versionLineText, 0, 65, 400, 20, juce::Justification::centred, true);
}

void UIComponent::resized()
{
    updateButton->setBounds (150, 165, 100, 24);
    progressBar->setBounds (40, 125, 320, 24);
    infoText->setBoundingBox (juce::Parallelogram<float> ({ 0.0f, 90.0f }, { 400.0f, 90.0f }, { 0.0f, 110.0f }));
}

void UIComponent::buttonClicked (juce::Button* button)
{
    if (button == updateButton.get())
        updateRequested = true;
}

bool UIComponent::keyPressed (const juce::KeyPress& key)
{
    // Return anywhere in the panel presses "Update"; on the focused button
    // the button itself takes it first.
    if (! key.isKeyCode (juce::KeyPress::returnKey))
        return false;

    if (updateButton->isEnabled())
        updateButton->triggerClick();
    return true;
}

std::unique_ptr<juce::ComponentTraverser> UIComponent::createFocusTraverser()
{
    return std::make_unique<ControlsForScreenReaders> (*this);
}

std::unique_ptr<juce::AccessibilityHandler> UIComponent::createAccessibilityHandler()
{
    // The version line is painted, not a child: the panel's title carries it.
    return std::make_unique<juce::AccessibilityHandler> (*this, juce::AccessibilityRole::group);
}

void UIComponent::run()
{
    if (! threadShouldExit())
    {
        auto phase = UpdatePhase::Searching;
        const bool usbStarted = updater->usbStartError.isEmpty();

        for (;;)
        {
            switch (phase)
            {
                case UpdatePhase::Searching:
                    if (usbStarted)
                        phase = searchTurn();
                    if (phase == UpdatePhase::Initialising)
                        beginLog();
                    break;
                case UpdatePhase::Initialising:
                case UpdatePhase::Erasing:
                case UpdatePhase::Programming:
                case UpdatePhase::TidyingUp:
                    phase = stepTurn (phase);
                    break;
                case UpdatePhase::Complete:
                case UpdatePhase::Failed:
                    finalTurn (phase);
                    break;
            }

            wait (updater->pollIntervalMs);

            if (threadShouldExit())
                break;
        }

        // Closed in the middle of an update: the log says so instead of
        // ending at the last phase change. Not waited for here: the writer's
        // destruction gives it a moment, and a hung disk must not keep the
        // program from ending.
        if (updateLog.isStarted() && ! updateLog.isFinished())
        {
            updateLog.note ("the program was closed during the update");
            writeLog();
        }
    }

    requestQuit();
}

UpdatePhase UIComponent::searchTurn()
{
    const int change = updater->findDevice();
    const bool severalAttached = change < 0;

    // Two instruments becoming one may leave the selection as it was (a result
    // of 0), so leaving the notice is a change of its own.
    if (change != 0 || severalAttached != showingSeveral)
        showSearchResult (severalAttached);

    if (updateRequested)
    {
        const juce::MessageManagerLock lock (juce::Thread::getCurrentThread());

        if (lock.lockWasGained())
        {
            updateRequested = false;

            // A click that raced the arrival of a second instrument starts nothing.
            if (severalAttached)
                return UpdatePhase::Searching;

            infoText->show ("Initialising ...");
            updateButton->setEnabled (false);
            updateButton->setButtonText ("Please wait");
            return UpdatePhase::Initialising;
        }
    }

    return UpdatePhase::Searching;
}

void UIComponent::showSearchResult (bool severalAttached)
{
    const juce::MessageManagerLock lock (juce::Thread::getCurrentThread());

    if (! lock.lockWasGained())
        return;

    showingSeveral = severalAttached;

    if (severalAttached)
    {
        infoText->show (severalInstrumentsText);
        updateButton->setEnabled (false);
        return;
    }

    infoText->show (deviceStatusTexts[updater->isDeviceFound() ? 1 : 0]);
    updateButton->setEnabled (updater->isDeviceFound());
}

UpdatePhase UIComponent::stepTurn (UpdatePhase phase)
{
    const UpdatePhase next = updater->step (phase, progress);

    if (const char* text = advanceText (phase, next))
    {
        setInfoText (text);
        progress = 0.0;
    }

    lastStepPhase = phase;
    if (next != phase && next != UpdatePhase::Failed)
    {
        updateLog.phaseChanged (next);
        writeLog();
    }

    publishProgress();
    return next;
}

void UIComponent::finalTurn (UpdatePhase phase)
{
    const juce::String title = phase == UpdatePhase::Complete ? "Update Complete" : "Update Failed";
    const juce::String body = updater->message + pressOkText;
    // On disk before the dialog: the user may switch the instrument or the
    // computer off instead of pressing OK. A disk that does not answer within
    // the writer's final wait does not keep the user from the outcome.
    if (! updateLog.isFinished())
    {
        updateLog.finished (title, updater->message, lastStepPhase);
        writeLog();
        waitForLog();
    }
    // Read out as the dialog opens, in the words the dialog gives a screen
    // reader (its title, then its text), after any status still being spoken.
    announcer.post (title + ". " + body);
    finalDialog (title, body);
    signalThreadShouldExit();
}

void UIComponent::beginLog()
{
    // The program's version is the application's; the tests run the panel
    // without an application object.
    auto* app = juce::JUCEApplication::getInstance();
    updateLog.start (app != nullptr ? app->getApplicationVersion() : juce::String ("(no application)"));
    updateLog.phaseChanged (UpdatePhase::Initialising);
    updater->requestObserver = &updateLog;
    writeLog();
}

void UIComponent::writeLog()
{
    // A log that cannot be written (no such folder, no room) is left unwritten:
    // the user is told nothing and the update goes on.
    logWriter.submit (updateLog.render());
}

void UIComponent::waitForLog()
{
    // In slices, so that a close during the wait ends it.
    constexpr int sliceMs = 20;
    for (int waited = 0; waited < UpdateLogWriter::finalWaitMs && ! threadShouldExit(); waited += sliceMs)
        if (logWriter.waitUntilWritten (sliceMs))
            return;
}

void UIComponent::setInfoText (const juce::String& text)
{
    const juce::MessageManagerLock lock (juce::Thread::getCurrentThread());

    if (lock.lockWasGained())
        infoText->show (text);
}

void UIComponent::showAlertWindow (const juce::String& title, const juce::String& body)
{
    // The dialog runs modelessly in the message loop rather than in a modal
    // loop of its own. A modal loop would run inside the message that opened
    // it, and a quit posted while that message is still being handled can be
    // taken without the loop noticing: the program would then sleep on with
    // no window instead of ending.
    auto dismissed = std::make_shared<juce::WaitableEvent>();

    const bool opened = juce::MessageManager::callAsync ([title, body, dismissed]
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, title, body, "OK", nullptr,
                                                juce::ModalCallbackFunction::create ([dismissed] (int)
                                                {
                                                    dismissed->signal();
                                                }));
    });

    // Nothing is shown once the program is quitting; a worker told to exit
    // stops waiting for the user.
    while (opened && ! dismissed->wait (20))
        if (juce::Thread::currentThreadShouldExit())
            return;
}

void UIComponent::requestQuit()
{
    // Tests run the panel without an application object.
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}
