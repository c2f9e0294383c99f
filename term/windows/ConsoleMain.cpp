// The entry of the Windows console program, VeltaroFirmwareUpdaterConsole.exe:
// the terminal mode alone (its --terminal is implied), for cmd, PowerShell,
// scripts and SSH sessions, which a GUI program cannot write to or make wait.
// Runs on the main thread.
#include "TerminalMode.h"

#include <windows.h>

int main (int argc, char* argv[])
{
    // Our texts are UTF-8, and a log's path may hold any letter: the console
    // shows UTF-8 while the program runs and gets its own code page back.
    const auto consoleCodePage = GetConsoleOutputCP();
    SetConsoleOutputCP (CP_UTF8);
    const int status = TerminalMode::run (argc, argv);
    if (consoleCodePage != 0)
        SetConsoleOutputCP (consoleCodePage);
    return status;
}
