// The command line: which mode each argument list asks for, and the words for
// each way it can be wrong.

#include "TerminalOptions.h"

#include "FirmwarePayload.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
using Mode = TerminalOptions::Mode;
using Program = TerminalOptions::Program;

// Builds an argument vector as main() receives it, with the program's name in front, and parses it
// for the default program. The list is taken by value, so the caller's case stays unchanged. It
// has no null pointer at its end; only the count tells where it stops.
TerminalOptions parse (std::vector<const char*> args)
{
    args.insert (args.begin(), "veltaro-firmware-updater");
    return TerminalOptions::parse (int (args.size()), args.data());
}
} // namespace

TEST (TerminalOptions, EachArgumentListAsksForItsModeAndTheTerminalsOptions)
{
    // A wait of -1 means that no --wait was given, which differs from --wait 0.
    struct Case { std::vector<const char*> args; Mode mode; bool plain; bool yes; int wait; };
    // An empty line opens the window; --plain, --yes or --wait alone is enough to ask for the
    // terminal. When --wait is repeated the last one counts, so 5 and then 7 gives 7. --help wins
    // over --version and --terminal, and options given beside --version are still recorded.
    const Case cases[] = {
        { {}, Mode::window, false, false, -1 },
        { { "--terminal" }, Mode::terminal, false, false, -1 },
        { { "--plain" }, Mode::terminal, true, false, -1 },
        { { "--yes" }, Mode::terminal, false, true, -1 },
        { { "--wait", "60" }, Mode::terminal, false, false, 60 },
        { { "--wait=0" }, Mode::terminal, false, false, 0 },
        { { "--wait", "86400" }, Mode::terminal, false, false, 86400 },
        { { "--yes", "--terminal", "--wait", "5", "--plain" }, Mode::terminal, true, true, 5 },
        { { "--wait", "5", "--wait", "7" }, Mode::terminal, false, false, 7 },
        { { "--help" }, Mode::help, false, false, -1 },
        { { "--terminal", "--help" }, Mode::help, false, false, -1 },
        { { "--version", "--help" }, Mode::help, false, false, -1 },
        { { "--version" }, Mode::version, false, false, -1 },
        { { "--plain", "--version" }, Mode::version, true, false, -1 },
    };
    for (const auto& c : cases)
    {
        std::string line;
        for (const char* a : c.args)
            line += std::string (a) + " ";
        // Names the arguments in the message of each check that fails until the end of this round.
        SCOPED_TRACE (line);
        const auto options = parse (c.args);
        EXPECT_EQ (options.mode, c.mode);
        EXPECT_EQ (options.plain, c.plain);
        EXPECT_EQ (options.yes, c.yes);
        EXPECT_EQ (options.waitSeconds, c.wait);
        EXPECT_EQ (options.error, "");
    }
}

// One bad argument is enough: even --help does not rescue a line that also has an unknown option.
// The messages are compared word for word, so a change of wording has to be made here too.
TEST (TerminalOptions, AWrongArgumentMakesTheWholeLineWrongAndSaysWhatIsWrong)
{
    struct Case { std::vector<const char*> args; const char* error; };
    // --wait without a following argument lacks its value, while --wait= has an empty one, and the
    // two get different messages. What follows --wait is taken as its value even if it starts with
    // a dash, as -5 does. 86401 is just past the limit, and 99999999999 does not fit into 32 bits,
    // so it must be refused and not wrapped into the range.
    const Case cases[] = {
        { { "--frobnicate" }, "unknown option '--frobnicate'" },
        { { "-y" }, "unknown option '-y'" },
        { { "--terminal=yes" }, "unknown option '--terminal=yes'" },
        { { "--help", "--bogus" }, "unknown option '--bogus'" },
        { { "firmware.bin" }, "unexpected argument 'firmware.bin'" },
        { { "--terminal", "-" }, "unexpected argument '-'" },
        { { "--wait" }, "option '--wait' needs a number of seconds" },
        { { "--yes", "--wait" }, "option '--wait' needs a number of seconds" },
        { { "--wait", "abc" }, "'--wait' takes a whole number of seconds from 0 to 86400, not 'abc'" },
        { { "--wait", "-5" }, "'--wait' takes a whole number of seconds from 0 to 86400, not '-5'" },
        { { "--wait", "+5" }, "'--wait' takes a whole number of seconds from 0 to 86400, not '+5'" },
        { { "--wait", "1.5" }, "'--wait' takes a whole number of seconds from 0 to 86400, not '1.5'" },
        { { "--wait", "86401" }, "'--wait' takes a whole number of seconds from 0 to 86400, not '86401'" },
        { { "--wait", "99999999999" }, "'--wait' takes a whole number of seconds from 0 to 86400, not '99999999999'" },
        { { "--wait", "" }, "'--wait' takes a whole number of seconds from 0 to 86400, not ''" },
        { { "--wait", " 5" }, "'--wait' takes a whole number of seconds from 0 to 86400, not ' 5'" },
        { { "--wait=" }, "'--wait' takes a whole number of seconds from 0 to 86400, not ''" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.error);
        const auto options = parse (c.args);
        EXPECT_EQ (options.mode, Mode::wrong);
        EXPECT_EQ (options.error, c.error);
    }
}

TEST (TerminalOptions, SpokenAndLogAskForTheTerminalAndLogTakesTheNameOfAFile)
{
    struct Case { std::vector<const char*> args; Mode mode; bool spoken; const char* logPath; const char* error; };
    // As with --wait, the last --log counts, and a missing name is told apart from an empty one.
    // Names that can only mean a directory are refused by their ending: a slash, "." or "..".
    const Case cases[] = {
        { { "--spoken" }, Mode::terminal, true, "", "" },
        { { "--terminal", "--spoken", "--yes" }, Mode::terminal, true, "", "" },
        { { "--log", "bench/run-7.log" }, Mode::terminal, false, "bench/run-7.log", "" },
        { { "--log=/srv/bench/run.log", "--spoken" }, Mode::terminal, true, "/srv/bench/run.log", "" },
        { { "--log", "a.log", "--log", "b.log" }, Mode::terminal, false, "b.log", "" },
        { { "--log" }, Mode::wrong, false, "", "option '--log' needs a file name" },
        { { "--log=" }, Mode::wrong, false, "", "'--log' takes the name of a file, not ''" },
        { { "--log", "logs/" }, Mode::wrong, false, "", "'--log' takes the name of a file, not 'logs/'" },
        { { "--log", "." }, Mode::wrong, false, "", "'--log' takes the name of a file, not '.'" },
        { { "--log", "/srv/.." }, Mode::wrong, false, "", "'--log' takes the name of a file, not '/srv/..'" },
        { { "--spoken=yes" }, Mode::wrong, false, "", "unknown option '--spoken=yes'" },
    };
    for (const auto& c : cases)
    {
        std::string line;
        for (const char* a : c.args)
            line += std::string (a) + " ";
        SCOPED_TRACE (line);
        const auto options = parse (c.args);
        EXPECT_EQ (options.mode, c.mode);
        EXPECT_EQ (options.error, c.error);
        // For a wrong line only the mode and the message are laid down; the other fields are not
        // checked.
        if (c.mode != Mode::wrong)
        {
            EXPECT_EQ (options.spoken, c.spoken);
            EXPECT_EQ (options.logPath, c.logPath);
            // --spoken is a mode of its own and must not switch on --plain as well; the usage
            // offers the two as alternatives.
            EXPECT_FALSE (options.plain);
        }
    }
}

TEST (TerminalOptions, BothUsagesRecommendSpokenForAScreenReaderAndNameTheLogsCopy)
{
    for (const auto program : { Program::package, Program::windowsConsole })
    {
        SCOPED_TRACE (TerminalOptions::nameOf (program));
        const std::string usage = TerminalOptions::usage (program);
        EXPECT_NE (usage.find ("[--plain | --spoken]"), std::string::npos) << usage;
        // The line break in front ties the text to the start of a line, and the spaces are part of
        // the comparison, so a shift in the option column fails here.
        EXPECT_NE (usage.find ("\n  --spoken        one line per phase and the outcome, no percentages: for a\n"
                               "                  screen reader"), std::string::npos) << usage;
        EXPECT_NE (usage.find ("\n  --log FILE      keep a copy of this update's log in FILE"), std::string::npos) << usage;
        EXPECT_NE (usage.find ("\nWith a screen reader, give --spoken.\n"), std::string::npos) << usage;
        // Read in an 80-column terminal (and aloud): no line wraps.
        std::istringstream lines (usage);
        // Splits the usage at its line breaks, which are not counted, so a line may have up to 79
        // characters.
        for (std::string line; std::getline (lines, line);)
            EXPECT_LT (line.size(), 80u) << line;
    }
}

TEST (TerminalOptions, TheVersionLineNamesTheUpdatersAndTheFirmwaresVersions)
{
    EXPECT_EQ (TerminalOptions::versionLine(),
               std::string ("Veltaro Firmware Updater 2.0.3 (firmware ") + firmwareVersion + ")\n");
    // The check above takes the version from the same constant as the program and would hold for
    // any value. This one pins the number, so a changed firmware payload fails the test until the
    // new version is entered here.
    EXPECT_STREQ (firmwareVersion, "2.0.2");
}

TEST (TerminalOptions, TheUsageNamesEveryOptionAndEveryExitStatus)
{
    for (const auto program : { Program::package, Program::windowsConsole })
    {
        SCOPED_TRACE (TerminalOptions::nameOf (program));
        const std::string usage = TerminalOptions::usage (program);
        for (const char* option : { "--terminal", "--plain", "--yes", "--wait SECONDS", "--help", "--version" })
            EXPECT_NE (usage.find (option), std::string::npos) << option;
        // The spaces and the line break keep a status from being found inside another number or in
        // running text: "\n  1 " does not match the line for 130.
        for (const char* status : { "\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  5 ", "\n  130 " })
            EXPECT_NE (usage.find (status), std::string::npos) << status;
        // Searching backwards from position 0 can only match at the very start, so this checks
        // that the usage begins with the program's own name.
        EXPECT_EQ (usage.rfind (std::string ("Usage: ") + TerminalOptions::nameOf (program), 0), 0u);
    }
}

TEST (TerminalOptions, TheConsoleProgramIsTheTerminalModeAloneAndTakesSlashQuestionMarkAsHelp)
{
    struct Case { std::vector<const char*> args; Program program; Mode mode; };
    const Case cases[] = {
        { {}, Program::windowsConsole, Mode::terminal },
        { { "--yes" }, Program::windowsConsole, Mode::terminal },
        { { "--terminal" }, Program::windowsConsole, Mode::terminal },
        { { "/?" }, Program::windowsConsole, Mode::help },
        { { "--yes", "/?" }, Program::windowsConsole, Mode::help },
        { { "--help" }, Program::windowsConsole, Mode::help },
        { { "/?" }, Program::package, Mode::wrong },
        { { "--log", "logs\\" }, Program::windowsConsole, Mode::wrong },
        { { "--log", "logs\\run.log" }, Program::windowsConsole, Mode::terminal },
        { {}, Program::package, Mode::window },
    };
    for (const auto& c : cases)
    {
        // Calling back() on an empty list is undefined, so the cases without arguments get an
        // empty text.
        SCOPED_TRACE (std::string (TerminalOptions::nameOf (c.program)) + " " + (c.args.empty() ? "" : c.args.back()));
        auto args = c.args;
        // The helper above always parses for the default program, so the argument vector is built
        // here with the name that belongs to the case.
        args.insert (args.begin(), TerminalOptions::nameOf (c.program));
        EXPECT_EQ (TerminalOptions::parse (int (args.size()), args.data(), c.program).mode, c.mode);
    }

    // Its help is its own: no window to open, and /? named.
    const std::string console = TerminalOptions::usage (Program::windowsConsole);
    EXPECT_EQ (console.find ("Without options it opens its window"), std::string::npos) << console;
    EXPECT_NE (console.find ("/?"), std::string::npos);
    EXPECT_EQ (console.find ("imply --terminal"), std::string::npos);
    const std::string package = TerminalOptions::usage (Program::package);
    // The counterpart of the checks on the console help: it proves that the sentence exists in
    // this wording, without which its absence there would say nothing.
    EXPECT_NE (package.find ("Without options it opens its window"), std::string::npos);
    EXPECT_EQ (package.find ("/?"), std::string::npos);
}
