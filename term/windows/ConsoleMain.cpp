// The entry of the Windows console program, VeltaroFirmwareUpdaterConsole.exe:
// the terminal mode alone (its --terminal is implied), for cmd, PowerShell,
// scripts and SSH sessions, which a GUI program cannot write to or make wait.
// Runs on the main thread.
#include "TerminalMode.h"
#include "TerminalOptions.h"

#include <windows.h>

int main (int argc, char* argv[])
{
    // Our texts are UTF-8, and a log's path may hold any letter: the console
    // shows UTF-8 while the program runs and gets its own code page back.
    const auto consoleCodePage = GetConsoleOutputCP();
    SetConsoleOutputCP (CP_UTF8);
    // The in-place status line is written with escape sequences: a console
    // that can read them (Windows 10 and later, Windows OpenSSH's) is told to,
    // and one that cannot keeps the lines style (see TerminalMode).
    const HANDLE output = GetStdHandle (STD_OUTPUT_HANDLE);
    DWORD outputMode = 0;
    const bool console = GetConsoleMode (output, &outputMode) != 0;
    if (console)
        SetConsoleMode (output, outputMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    const int status = TerminalMode::run (TerminalOptions::parse (argc, argv));
    if (console)
        SetConsoleMode (output, outputMode);
    if (consoleCodePage != 0)
        SetConsoleOutputCP (consoleCodePage);
    return status;
}
