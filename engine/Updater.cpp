/*
 * Fills the engine's shared fields with the firmware image and the success text, and routes each
 * phase to its step operation.
 */
#include "Updater.h"

#include "FirmwarePayload.h"

Updater::Updater()
    : imageData (firmwareImage),
      imageSize (firmwareImageSize),
      message (successText())
{
}

UpdatePhase Updater::step (UpdatePhase phase, double& progress)
{
    switch (phase)
    {
        case UpdatePhase::Initialising: return stepInitialise (progress);
        case UpdatePhase::Erasing:      return stepErase (progress);
        case UpdatePhase::Programming:  return stepProgram (progress);
        case UpdatePhase::TidyingUp:    return stepTidyUp (progress);
        // These phases have no step, so they fall out to Failed; with no default, a compiler can
        // warn when a new phase is not handled.
        case UpdatePhase::Searching:
        case UpdatePhase::Complete:
        case UpdatePhase::Failed:       break;
    }
    return UpdatePhase::Failed;
}

juce::String Updater::successText()
{
    return juce::String ("Veltaro firmware successfully updated to version ") + firmwareVersion
         + ".\nSwitch the Veltaro off and on again to complete the Update.";
}
