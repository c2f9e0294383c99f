/*
 * Settles once, at construction, which descriptors a question is written to and its answer read
 * from, and which of them the destructor must close. With no terminal both stay -1 and discarding
 * typed input does nothing. Judging an answer needs no terminal.
 */
#include "OwnerTerminal.h"

#include <juce_core/system/juce_TargetPlatform.h>

#include <algorithm>
#include <cctype>

#if JUCE_WINDOWS
 #include <fcntl.h>
 #include <io.h>
 #include <windows.h>
#else
 #include <fcntl.h>
 #include <termios.h>
 #include <unistd.h>
#endif

OwnerTerminal::OwnerTerminal()
{
#if JUCE_WINDOWS
    // The console the input comes from; the question on the same console's
    // screen, whatever standard output and error are.
    DWORD mode = 0;
    // Fails for a file or a pipe, which makes it the test for a console.
    if (! ::GetConsoleMode (::GetStdHandle (STD_INPUT_HANDLE), &mode))
        return;
    input = 0;
    // Standard error when it is that console; the console's screen otherwise.
    if (::GetConsoleMode (::GetStdHandle (STD_ERROR_HANDLE), &mode))
        output = 2;
    else
    {
        output = ::_open ("CONOUT$", _O_WRONLY | _O_BINARY);
        ownsOutput = output >= 0;
        if (output < 0)
            output = 2;
    }
#else
    input = ::open ("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    output = input;
    // One descriptor serves both directions, so only the input is marked as owned and it is closed
    // once.
    ownsInput = input >= 0;
#endif
}

OwnerTerminal::~OwnerTerminal()
{
#if JUCE_WINDOWS
    if (ownsOutput)
        ::_close (output);
#else
    if (ownsInput)
        ::close (input);
#endif
}

void OwnerTerminal::discardTypedAhead() const
{
    if (input < 0)
        return;
#if JUCE_WINDOWS
    ::FlushConsoleInputBuffer (::GetStdHandle (STD_INPUT_HANDLE));
#else
    ::tcflush (input, TCIFLUSH);
#endif
}

bool OwnerTerminal::agrees (const std::string& answer)
{
    const auto blank = [] (unsigned char c) { return std::isspace (c) != 0; };
    const auto begin = std::find_if_not (answer.begin(), answer.end(), blank);
    const auto end = std::find_if_not (answer.rbegin(), answer.rend(), blank).base();
    std::string word;
    // Less-than, not unequal: for two blanks begin is at 2 and end at 0, so the loop is skipped
    // and the word stays empty, which agrees.
    for (auto c = begin; c < end; ++c)
        word += char (std::tolower (static_cast<unsigned char> (*c)));
    return word.empty() || word == "y" || word == "yes";
}
