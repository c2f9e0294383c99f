/*
 * Turns the arguments into a TerminalOptions value in one pass from left to right, and builds the
 * help and version texts. The first argument that cannot be taken ends the pass at once. Otherwise
 * the pass collects flags and values, and the mode is chosen from the flags after it, so the order
 * of the options does not change the mode.
 */
#include "TerminalOptions.h"

#include "FirmwarePayload.h"
#include "VeltaroVersion.h"

#include <cstring>

namespace
{
// A whole number of seconds in range: digits only, no sign, no blank.
bool parseSeconds (const char* text, int& seconds)
{
    // Nine digits are at most 999999999, which fits a 32-bit long, so the sum below cannot
    // overflow before the range is checked. Leading zeros count towards the nine: 000000060 is 60,
    // with one zero more it is refused.
    if (text == nullptr || *text == 0 || std::strlen (text) > 9)
        return false;
    long value = 0;
    for (const char* c = text; *c != 0; ++c)
    {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (*c - '0');
    }
    // 86400 passes and 86401 does not. The result is written only after this last check, so a
    // refused text leaves the caller's value alone.
    if (value > TerminalOptions::maxWaitSeconds)
        return false;
    seconds = int (value);
    return true;
}
} // namespace

TerminalOptions TerminalOptions::parse (int argc, const char* const* argv, Program program)
{
    TerminalOptions options;
    bool terminal = false, help = false, version = false;
    // Returns a copy of the options that still holds what was read before the wrong argument, so
    // look at the mode before any other field.
    const auto wrong = [&options] (std::string what) {
        options.mode = Mode::wrong;
        options.error = std::move (what);
        return options;
    };

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--terminal")
            terminal = true;
        else if (arg == "--plain")
            terminal = options.plain = true;
        else if (arg == "--yes")
            terminal = options.yes = true;
        else if (arg == "--spoken")
            terminal = options.spoken = true;
        else if (arg == "--log" || arg.rfind ("--log=", 0) == 0)
        {
            // With --log=FILE the value is in the same argument; with --log FILE it is the next
            // one, taken as it stands: "--log --yes" names a file --yes and does not set yes.
            const bool joined = arg != "--log";
            if (! joined && i + 1 >= argc)
                return wrong ("option '--log' needs a file name");
            // The ++i also keeps the loop from reading the value as an argument of its own.
            const std::string value = joined ? arg.substr (std::strlen ("--log=")) : std::string (argv[++i]);
            // A name, not a folder: the copy replaces a file of its own.
            if (value.empty() || value.back() == '/' || value == "." || value == ".."
                || (program == Program::windowsConsole && value.back() == '\\')
                || (value.size() >= 2 && (value.compare (value.size() - 2, 2, "/.") == 0))
                || (value.size() >= 3 && (value.compare (value.size() - 3, 3, "/..") == 0)))
                return wrong ("'--log' takes the name of a file, not '" + value + "'");
            options.logPath = value;
            terminal = true;
        }
        else if (arg == "--help" || (arg == "/?" && program == Program::windowsConsole))
            help = true;
        else if (arg == "--version")
            version = true;
        else if (arg == "--wait" || arg.rfind ("--wait=", 0) == 0)
        {
            const bool joined = arg != "--wait";
            if (! joined && i + 1 >= argc)
                return wrong ("option '--wait' needs a number of seconds");
            // Points into argv itself: --wait=30 leaves the 30 after seven characters, and --wait=
            // leaves an empty text, which parseSeconds refuses.
            const char* value = joined ? argv[i] + std::strlen ("--wait=") : argv[++i];
            // 0 is a limit, distinct from the default -1, which means none. As parseSeconds takes
            // no sign, no argument can bring -1 back.
            if (! parseSeconds (value, options.waitSeconds))
                return wrong ("'--wait' takes a whole number of seconds from 0 to "
                              + std::to_string (maxWaitSeconds) + ", not '" + value + "'");
            terminal = true;
        }
        else if (arg.rfind ("-", 0) == 0 && arg != "-")
            return wrong ("unknown option '" + arg + "'");
        else
            return wrong ("unexpected argument '" + arg + "'");
    }

    // Set after the loop, so the console program gets the terminal mode even without arguments,
    // while --help and --version still win below.
    if (program == Program::windowsConsole)
        terminal = true;
    // "--yes --version --help" gives Mode::help, with yes set all the same; no flag at all gives
    // Mode::window.
    options.mode = help ? Mode::help : version ? Mode::version : terminal ? Mode::terminal : Mode::window;
    return options;
}

std::string TerminalOptions::usage (Program program)
{
    const std::string name = nameOf (program);
    // The same constant parse checks against, so the help and the check change together.
    const std::string limit = std::to_string (maxWaitSeconds);
    const bool console = program == Program::windowsConsole;
    // Continued lines start under the first option.
    const std::string under (std::strlen ("Usage: ") + name.size() + 1, ' ');
    std::string text = console ? "Usage: " + name + " [--plain | --spoken] [--yes]\n"
                                 + under + "[--wait SECONDS] [--log FILE]\n"
                                 "       " + name + " --help | /? | --version\n"
                               : "Usage: " + name + "\n"
                                 "       " + name + " --terminal [--plain | --spoken] [--yes]\n"
                                 + under + "[--wait SECONDS] [--log FILE]\n"
                                 "       " + name + " --help | --version\n";
    text += "\n"
            "Updates the firmware of the Veltaro in its boot loader to version " + std::string (firmwareVersion) + ".\n";
    text += console ? "It updates from this console; the window is VeltaroFirmwareUpdater.exe.\n"
                    : "Without options it opens its window.\n";
    text += "It asks before it changes anything: Return (or y, yes) starts the update, any\n"
            "other answer leaves the Veltaro as it is.\n"
            "\n";
    text += console ? "  --terminal      accepted and ignored: this program is the terminal mode\n"
                    : "  --terminal      update from this terminal instead of the window\n";
    text += "  --plain         one line per event and every tenth of a phase, nothing\n"
            "                  rewritten (always so when the output is not a terminal):\n"
            "                  for scripts\n"
            "  --spoken        one line per phase and the outcome, no percentages: for a\n"
            "                  screen reader, which reads each line aloud\n"
            "  --yes           start as soon as exactly one Veltaro is found, without asking\n"
            "  --wait SECONDS  give up when no single Veltaro is found within SECONDS\n"
            "                  (0 to " + limit + "); without it, look until one is found\n"
            "  --log FILE      keep a copy of this update's log in FILE as well (its folder\n"
            "                  must be yours alone, or the copy is not written)\n";
    // The help names /? only where parse takes it; for the package's program it is an unexpected
    // argument.
    text += console ? "  --help, /?      print this help and exit\n" : "  --help          print this help and exit\n";
    text += "  --version       print the updater's and the firmware's versions and exit\n";
    if (! console)
        text += "--plain, --spoken, --yes, --wait and --log imply --terminal.\n";
    // Text only: no status is set here, so a changed exit status has to be changed in this list
    // too.
    text += "\n"
            "Exit status:\n"
            "  0    the update completed\n"
            "  1    the update failed (also: USB could not be started)\n"
            "  2    wrong arguments\n"
            "  3    no Veltaro, or several, at the end of --wait\n"
            "  4    the Veltaro cannot be opened: no permission, or the wrong driver\n"
            "  5    nothing was changed: the answer was not yes, the input ended, or there\n"
            "       was no terminal to ask on (give --yes to update without asking)\n"
            "  130  interrupted: Ctrl+C, a termination signal, the terminal or SSH session\n"
            "       closed (a signal ignored when the program started stays ignored)\n"
            "\n"
            "With a screen reader, give --spoken.\n";
    return text;
}

std::string TerminalOptions::versionLine()
{
    return std::string ("Veltaro Firmware Updater ") + VELTARO_VERSION + " (firmware " + firmwareVersion + ")\n";
}
