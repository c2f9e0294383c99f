#include "DFUFirmwareUpdaterApplication.h"

START_JUCE_APPLICATION (DFUFirmwareUpdaterApplication)
