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

    // Whose command line: the Debian package's program (the window, or the
    // terminal mode when asked for), or the Windows console program, which is
    // the terminal mode alone (the window program there opens its window only).
    enum class Program { package, windowsConsole };
#ifdef _WIN32
    static constexpr Program thisProgram = Program::windowsConsole;
#else
    static constexpr Program thisProgram = Program::package;
#endif
    // The name an owner types.
    static constexpr const char* packageName = "veltaro-firmware-updater";
    static constexpr const char* consoleName = "VeltaroFirmwareUpdaterConsole";
    static constexpr const char* programName = thisProgram == Program::windowsConsole ? consoleName : packageName;
    static const char* nameOf (Program program) { return program == Program::windowsConsole ? consoleName : packageName; }
    static constexpr int maxWaitSeconds = 86400;

    Mode mode = Mode::window;
    bool plain = false;
    // One line per phase and the outcome, for a listener (--spoken).
    bool spoken = false;
    bool yes = false;
    // How long the search may take before the program gives up; -1: no limit.
    int waitSeconds = -1;
    // Where to keep a copy of the update's log (--log FILE); empty: no copy.
    std::string logPath;
    // What is wrong with the arguments (Mode::wrong), without the program's name.
    std::string error;

    // argv[0] is the program; the rest are the arguments. Any wrong argument
    // makes the whole line wrong; otherwise --help before --version before
    // the terminal, which --plain, --spoken, --yes, --wait and --log ask for
    // as well. The
    // console program takes "/?" as --help and is in the terminal mode
    // without --terminal.
    static TerminalOptions parse (int argc, const char* const* argv, Program program = thisProgram);

    // What --help prints: every option and every exit status.
    static std::string usage (Program program = thisProgram);
    // What --version prints: the updater's version and the firmware's.
    static std::string versionLine();
};
