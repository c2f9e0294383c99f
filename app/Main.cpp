#include "DFUFirmwareUpdaterApplication.h"
#include "DisplayProbe.h"
#include "StandardDescriptors.h"
#include "TerminalMode.h"
#include "TerminalOptions.h"

#include <cstdio>
#include <cstdlib>

// What START_JUCE_APPLICATION makes, with the program's own main in between:
// the terminal mode (and --help, --version, wrong arguments) runs without the
// GUI toolkit, and the window only opens where a display answers.
JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wmissing-prototypes")
JUCE_CREATE_APPLICATION_DEFINE (DFUFirmwareUpdaterApplication)
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

#if JUCE_WINDOWS
// WinMain: a GUI program without a console; the terminal mode there waits
// for a console of its own (see Interruptions for its signals).
JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wmissing-prototypes")
JUCE_MAIN_FUNCTION_DEFINITION
JUCE_END_IGNORE_WARNINGS_GCC_LIKE
#else
extern "C" int main (int argc, char* argv[])
{
    StandardDescriptors::openClosedOnNull();

    const auto options = TerminalOptions::parse (argc, argv);
    if (options.mode != TerminalOptions::Mode::window)
        return TerminalMode::run (options);

    if (! DisplayProbe::windowCanOpen())
    {
        std::fprintf (stderr, "%s\n", DisplayProbe::noDisplayText);
        // Without the process's clean-up: a probe given up on may have left
        // a thread in Xlib, using what the libraries' destructors would free.
        std::fflush (stderr);
        std::_Exit (1);
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
#endif
