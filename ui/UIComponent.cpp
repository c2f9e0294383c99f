#include "UIComponent.h"

#include "ControlsForScreenReaders.h"
#include "FirmwarePayload.h"
#include "STM32USBUpdater.h"
#include "UpdateTexts.h"
#include "VeltaroBinaryData.h"

const juce::String deviceStatusTexts[2] = {
    juce::String (UpdateTexts::searching) + " ",
    juce::String (UpdateTexts::detected) + " - click Update to start..."
};

const juce::String UIComponent::severalInstrumentsText = UpdateTexts::several;
const juce::String UIComponent::versionLineText = juce::String ("This will update the Veltaro firmware to version ") + firmwareVersion;

namespace
{
const char* const pressOkText = "\n\n\n\tPress OK to exit";

// The status line's words for what the session's search saw.
juce::String windowSearchText (SearchSight sight)
{
    switch (sight)
    {
        case SearchSight::nothing: return deviceStatusTexts[0];
        case SearchSight::one: return deviceStatusTexts[1];
        case SearchSight::several: break;
    }
    return UIComponent::severalInstrumentsText;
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
      session (*updater, programVersion(), std::move (logFileToUse)),
      announcer (std::move (speak)),
      finalDialog (std::move (finalDialogToUse))
{
    // A close is heard inside a step too, between slices of its waits, so a
    // boot loader that stays busy cannot hold the window (and the destructor's
    // stopThread) for the whole busy bound.
    updater->stopRequested = [this] { return threadShouldExit(); };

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
    // engine's waits hear that too (a step ends at its next slice of 100 ms),
    // its transfers are bounded and the disk is the log writer's, so the wait
    // is short.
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
        const bool usbStarted = updater->usbStartError.isEmpty();

        for (;;)
        {
            switch (session.phase())
            {
                case UpdatePhase::Searching:
                    if (usbStarted)
                        searchTurn();
                    break;
                case UpdatePhase::Initialising:
                case UpdatePhase::Erasing:
                case UpdatePhase::Programming:
                case UpdatePhase::TidyingUp:
                    stepTurn();
                    break;
                case UpdatePhase::Complete:
                case UpdatePhase::Failed:
                    finalTurn();
                    break;
            }

            wait (updater->pollIntervalMs);

            if (threadShouldExit())
                break;
        }

        // Not waited for here: the writer's destruction gives the note a
        // moment, and a hung disk must not keep the program from ending.
        session.interrupted ("the program was closed during the update");
    }

    requestQuit();
}

void UIComponent::searchTurn()
{
    if (session.search())
        showSearchResult();

    if (updateRequested)
    {
        const MessageThreadHold::Scope lock (messageThreadHold);

        if (lock.wasGained())
        {
            updateRequested = false;

            // A click that raced the arrival of a second instrument starts nothing.
            if (session.seesSeveral())
                return;

            infoText->show (session.start());
            updateButton->setEnabled (false);
            updateButton->setButtonText ("Please wait");
        }
    }
}

void UIComponent::showSearchResult()
{
    const MessageThreadHold::Scope lock (messageThreadHold);

    if (! lock.wasGained())
        return;

    infoText->show (windowSearchText (session.sight()));
    updateButton->setEnabled (session.mayStart());
}

void UIComponent::stepTurn()
{
    const auto turn = session.step();

    if (turn.advance != nullptr)
        setInfoText (turn.advance);

    progressMirror.publish (turn.progress);
}

void UIComponent::finalTurn()
{
    const auto outcome = session.finish ([this] { return threadShouldExit(); });
    const juce::String body = outcome.message + pressOkText;
    // Read out as the dialog opens, in the words the dialog gives a screen
    // reader (its title, then its text), after any status still being spoken.
    announcer.post (outcome.title + ". " + body);
    finalDialog (outcome.title, body);
    signalThreadShouldExit();
}

juce::String UIComponent::programVersion()
{
    auto* app = juce::JUCEApplication::getInstance();
    return app != nullptr ? app->getApplicationVersion() : juce::String ("(no application)");
}

void UIComponent::setInfoText (const juce::String& text)
{
    const MessageThreadHold::Scope lock (messageThreadHold);

    if (lock.wasGained())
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
