#pragma once

#include <string>

// The program's command line: whether it opens the window or runs in the
// terminal (and with which options), prints its usage or version, or was
// given arguments it cannot take, with what is wrong in words. Parsing only:
// nothing is printed or started here.
// Thread: any; no state beyond the value.
class TerminalOptions
{
public:
    enum class Mode { window, terminal, help, version, wrong };

    // The name an owner types: the Debian package's command, or on Windows
    // the console program (the window program there opens its window only).
#ifdef _WIN32
    static constexpr const char* programName = "VeltaroFirmwareUpdaterConsole";
#else
    static constexpr const char* programName = "veltaro-firmware-updater";
#endif
    static constexpr int maxWaitSeconds = 86400;

    Mode mode = Mode::window;
    bool plain = false;
    bool yes = false;
    // How long the search may take before the program gives up; -1: no limit.
    int waitSeconds = -1;
    // What is wrong with the arguments (Mode::wrong), without the program's name.
    std::string error;

    // argv[0] is the program; the rest are the arguments. Any wrong argument
    // makes the whole line wrong; otherwise --help before --version before
    // the terminal, which --plain, --yes and --wait ask for as well.
    static TerminalOptions parse (int argc, const char* const* argv);

    // What --help prints: every option and every exit status.
    static std::string usage();
    // What --version prints: the updater's version and the firmware's.
    static std::string versionLine();
};
