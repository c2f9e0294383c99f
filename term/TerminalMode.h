#pragma once

#include "TerminalOptions.h"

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
    // The whole mode for options that are not the window's (the terminal,
    // --help, --version, or arguments that are wrong); returns the program's
    // exit status.
    static int run (const TerminalOptions& options);

    enum ExitStatus
    {
        completed = 0,
        failed = 1,
        wrongArguments = 2,
        noInstrument = 3,
        cannotOpen = 4,
        notUpdated = 5,
        interrupted = 130
    };
};
