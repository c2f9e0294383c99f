#pragma once

#include <memory>
#include <string>

// Where the terminal mode's bytes go: standard output, standard error and
// the terminal the question is asked on, written in the order they were
// handed over by a thread of its own, so that a terminal that takes nothing
// for a while (Ctrl+S, a slow SSH link, a pager that is not reading) never
// holds up a step of the update. A status line not yet written is replaced by
// a newer one; every other text is kept. At the end the texts get a bounded
// time to reach the terminal, and the program ends then whatever it took.
// Thread: handed bytes on one thread (the terminal mode's); writes on its own.
class TerminalScreen
{
public:
    // How long the destructor gives what is left to be written.
    static constexpr int finalWaitMs = 5000;

    TerminalScreen();
    // Waits up to finalWaitMs for everything to be written; a writer still
    // stuck then is left to the end of the process.
    ~TerminalScreen();

    // A status line for `fd`: replaces one handed over just before it and
    // not yet written.
    void status (int fd, std::string bytes);
    // Bytes that all reach `fd`, after everything handed over before.
    void text (int fd, std::string bytes);

    // The width of the terminal `fd` is, in columns; 0 when it is none or does not say.
    static int columnsOf (int fd);

private:
    struct Shared;
    std::shared_ptr<Shared> shared;

    TerminalScreen (const TerminalScreen&) = delete;
    TerminalScreen& operator= (const TerminalScreen&) = delete;
};
