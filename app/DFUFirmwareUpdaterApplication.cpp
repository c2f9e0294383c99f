#include "DFUFirmwareUpdaterApplication.h"

#include "MainContentComponent.h"
#include "VeltaroVersion.h"

DFUFirmwareUpdaterApplication::~DFUFirmwareUpdaterApplication()
{
    mainWindow = nullptr;
}

const juce::String DFUFirmwareUpdaterApplication::getApplicationName()
{
    return "Veltaro Firmware Updater";
}

const juce::String DFUFirmwareUpdaterApplication::getApplicationVersion()
{
    return VELTARO_VERSION;
}

bool DFUFirmwareUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void DFUFirmwareUpdaterApplication::initialise (const juce::String&)
{
    mainWindow = std::make_unique<MainWindow> (getApplicationName());
}

void DFUFirmwareUpdaterApplication::shutdown()
{
    mainWindow = nullptr;
}

void DFUFirmwareUpdaterApplication::anotherInstanceStarted (const juce::String&)
{
}

void DFUFirmwareUpdaterApplication::systemRequestedQuit()
{
    juce::JUCEApplicationBase::quit();
}

DFUFirmwareUpdaterApplication::MainWindow::MainWindow (juce::String name)
    : juce::DocumentWindow (name, juce::Colour (0xFFD3D3D3), juce::DocumentWindow::closeButton, false)
{
    setUsingNativeTitleBar (true);
    // The focus the window gets when it opens or comes back to the front goes
    // on to the first control that wants it, the panel, so the keyboard works
    // at once; the window itself would keep it and answer no key.
    setWantsKeyboardFocus (false);
    setContentOwned (new MainContentComponent(), true);
    centreWithSize (getWidth(), getHeight());
    // The native window is made only now, at its final size and place. Made
    // earlier, at the framework's default size, a window manager that frames
    // it at that moment can keep the default size (seen with openbox).
    addToDesktop();
    setVisible (true);
    // The first paint at once, before any event of the window manager is
    // handled. JUCE's X11 peer sends the window's position again with its
    // first paint; painted later, after the window manager reparented the
    // window into a frame it had not placed yet, that position was the
    // frame's (0, 0), and the window manager obeyed it (seen under load:
    // the window opened in the top-left corner).
    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();
}

void DFUFirmwareUpdaterApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
