#pragma once

// The program without its window: options, the search for exactly one
// instrument (within --wait), the question before anything is changed
// (unless --yes), the update paced like the window's worker and reported on
// the terminal, and the outcome, each way it can end with its own exit
// status. Uses the engine and the session the window uses; starts no GUI and
// needs no display. The instrument is released (its updater deleted) before
// the outcome is told, on every path.
// Thread: the program's main thread, which makes every call into the updater.
class TerminalMode
{
public:
    // Whether the arguments are for this mode (the terminal, --help,
    // --version, or arguments that are wrong) rather than for the window.
    static bool wanted (int argc, const char* const* argv);

    // The whole mode; returns the program's exit status.
    static int run (int argc, const char* const* argv);

    enum ExitStatus
    {
        completed = 0,
        failed = 1,
        wrongArguments = 2,
        noInstrument = 3,
        cannotOpen = 4,
        interrupted = 130
    };
};
