// Reading the DfuSe memory layout of STM32USBUpdater's DFU interface.

#include "STM32USBUpdater.h"

#include "FailureTexts.h"
#include "MemoryLayoutParser.h"

int STM32USBUpdater::readMemoryLayout()
{
    // libusb cuts the text to fit and ends it with a zero, so at most 127
    // characters take part.
    unsigned char text[128] = {};
    const int result = libusb_get_string_descriptor_ascii (deviceHandle, layoutStringIndex, text, sizeof (text));
    if (requestObserver != nullptr)
        requestObserver->layoutRead (result < 0 ? "" : reinterpret_cast<const char*> (text), result);
    if (result < 0 || ! MemoryLayoutParser::parse (reinterpret_cast<const char*> (text), sectors))
    {
        message = FailureTexts::layoutUnusable;
        return -1;
    }
    return 0;
}
