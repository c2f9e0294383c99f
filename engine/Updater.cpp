#include "Updater.h"

#include "FirmwarePayload.h"

Updater::Updater()
    : imageData (firmwareImage),
      imageSize (firmwareImageSize),
      message (successText())
{
}

juce::String Updater::successText()
{
    return juce::String ("Veltaro firmware successfully updated to version ") + firmwareVersion
         + ".\nSwitch the Veltaro off and on again to complete the Update.";
}
