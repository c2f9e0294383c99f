#pragma once

#include <string>

// The terminal the owner sits at, for the question before an update: the
// process's controlling terminal (/dev/tty) on POSIX, the console its input
// comes from on Windows. Asked there whatever standard input and output are
// (a file, a pipe, closed), so the question is seen and answered by a person,
// never by bytes that happen to be in a pipe. None when the program has no
// terminal (a service, cron, setsid): then it cannot ask.
// Thread: the terminal mode's only.
class OwnerTerminal
{
public:
    // Opens the terminal, if there is one.
    OwnerTerminal();
    ~OwnerTerminal();

    bool isOpen() const { return input >= 0; }
    // Where the answer is read and the question is written; -1 when there is no terminal.
    int inputFd() const { return input; }
    int outputFd() const { return output; }

    // Drops what was typed before the question: a Return pressed while the
    // program was still searching is not an answer to it.
    void discardTypedAhead() const;

    // Whether a line typed in answer (without its line end) agrees to the
    // update: empty (Return alone), "y" or "yes" in any case, blanks around
    // it allowed. Anything else leaves the instrument as it is.
    static bool agrees (const std::string& answer);

private:
    int input = -1;
    int output = -1;
    bool ownsInput = false;
    bool ownsOutput = false;

    OwnerTerminal (const OwnerTerminal&) = delete;
    OwnerTerminal& operator= (const OwnerTerminal&) = delete;
};
