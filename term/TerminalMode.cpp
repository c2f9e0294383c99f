#include "TerminalMode.h"

#include "FailureTexts.h"
#include "FirmwarePayload.h"
#include "Interruptions.h"
#include "OwnerTerminal.h"
#include "STM32USBUpdater.h"
#include "TerminalOptions.h"
#include "TerminalReport.h"
#include "TerminalScreen.h"
#include "UpdateSession.h"
#include "UpdateTexts.h"
#include "VeltaroVersion.h"
#include "WholeWrite.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#if JUCE_WINDOWS
 #include <io.h>
 #include <windows.h>
#else
 #include <unistd.h>
#endif

namespace
{
constexpr int out = 1;
constexpr int err = 2;

// Writes it all, or as much as the other end takes: for the texts before and
// instead of an update (help, version, wrong arguments).
void put (int fd, const std::string& bytes)
{
    if (bytes.empty())
        return;
#if JUCE_WINDOWS
    std::fwrite (bytes.data(), 1, bytes.size(), fd == out ? stdout : stderr);
    std::fflush (fd == out ? stdout : stderr);
#else
    WholeWrite::to (fd, bytes.data(), bytes.size());
#endif
}

bool outputIsTerminal()
{
#if JUCE_WINDOWS
    return _isatty (out) != 0;
#else
    return ::isatty (out) != 0;
#endif
}

// Whether the output reads escape sequences: a POSIX terminal does; a Windows
// console only with its processing of them turned on (the console program's
// main turns it on where the console has it).
bool outputTakesEscapes()
{
#if JUCE_WINDOWS
    DWORD mode = 0;
    return ::GetConsoleMode (reinterpret_cast<HANDLE> (::_get_osfhandle (out)), &mode)
        && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return true;
#endif
}

// The answer to the question: yes, another answer, the end of input, or an interruption.
enum class Answer { agreed, declined, endOfInput, interrupted };

class Run
{
public:
    explicit Run (const TerminalOptions& optionsToUse)
        : options (optionsToUse),
          report (TerminalReport::styleFor (outputIsTerminal() && outputTakesEscapes(), std::getenv ("TERM"),
                                            options.plain, options.spoken),
                  TerminalScreen::columnsOf (out)),
          updater (std::make_unique<STM32USBUpdater>()),
          session (*updater, VELTARO_VERSION)
    {
        if (! options.logPath.empty())
            session.keepCopy (UpdateLogFile::at (options.logPath));
    }

    int run()
    {
        if (updater->usbStartError.isNotEmpty())
            return failure (updater->usbStartError.toStdString(), false);
        // Said at once: a search that could only end in this is no use.
        if (! options.yes && ! ownerTerminal.isOpen())
        {
            tellError ("No terminal to ask on: nothing was changed. Give --yes to update without asking.\n");
            release();
            return TerminalMode::notUpdated;
        }

        show (report.status (UpdateTexts::searching));
        const int found = search();
        if (found != TerminalMode::completed)
            return found;
        return update();
    }

private:
    // Searches until exactly one instrument is found and, unless --yes, the
    // owner agrees while it still is; an exit status when it ends otherwise,
    // TerminalMode::completed when the update may start.
    int search()
    {
        auto deadline = startDeadline();
        for (;;)
        {
            followResize();
            if (session.search())
                show (report.status (UpdateTexts::searchText (session.sight())));

            if (session.mayStart())
            {
                if (options.yes)
                    return TerminalMode::completed;

                ask();
                switch (waitForAnswer())
                {
                    case Answer::interrupted:
                        return stoppedBeforeUpdate();
                    case Answer::endOfInput:
                        tellError ("No answer: nothing was changed. Give --yes to update without asking.\n");
                        release();
                        return TerminalMode::notUpdated;
                    case Answer::declined:
                        tellError ("Not updated: nothing was changed.\n");
                        release();
                        return TerminalMode::notUpdated;
                    case Answer::agreed:
                        break;
                }
                if (session.mayStart())
                    return TerminalMode::completed;
                // Gone, or joined by another, while the question waited:
                // said now, and the search goes on.
                show (report.status (UpdateTexts::searchText (session.sight())));
                deadline = startDeadline();
            }
            else if (deadline.has_value() && std::chrono::steady_clock::now() >= *deadline)
            {
                tellError (session.sight() == SearchSight::several
                               ? "Several Veltaros are attached: connect only the one to update, in its boot loader, "
                                 "and run the updater again.\n"
                               : "No Veltaro found within " + std::to_string (options.waitSeconds)
                                     + " seconds. Put the Veltaro into its boot loader, connect it (only it) and run "
                                       "the updater again.\n");
                release();
                return TerminalMode::noInstrument;
            }

            if (interruptions.wait (-1, updater->pollIntervalMs) == Interruptions::Wait::interrupted)
                return stoppedBeforeUpdate();
        }
    }

    std::optional<std::chrono::steady_clock::time_point> startDeadline() const
    {
        if (options.waitSeconds < 0)
            return std::nullopt;
        return std::chrono::steady_clock::now() + std::chrono::seconds (options.waitSeconds);
    }

    // The question, on the owner's terminal whatever standard output is, with
    // what was typed before it dropped.
    void ask()
    {
        const std::string question = std::string ("Press Return to update the Veltaro to firmware ") + firmwareVersion
                                   + ", or Ctrl+C to leave it as it is.";
        // Dropped just before the question goes out, not after it is shown:
        // an answer typed as soon as it shows must count.
        ownerTerminal.discardTypedAhead();
        screen.text (out, report.endStatus());
        screen.text (ownerTerminal.outputFd(), question + "\n");
    }

    // Reads the owner's terminal until a line ends, searching on every poll
    // interval meanwhile (silently: what changed is said when the answer comes).
    Answer waitForAnswer()
    {
        // Longer than any answer that agrees: the rest need not be kept.
        constexpr size_t longestKept = 16;
        std::string answer;
        bool tooLong = false;
        for (;;)
        {
            switch (interruptions.wait (ownerTerminal.inputFd(), updater->pollIntervalMs))
            {
                case Interruptions::Wait::interrupted:
                    return Answer::interrupted;
                case Interruptions::Wait::timedOut:
                    session.search();
                    break;
                case Interruptions::Wait::ready:
                {
                    char buffer[256];
#if JUCE_WINDOWS
                    const auto n = ::_read (ownerTerminal.inputFd(), buffer, sizeof (buffer));
#else
                    const auto n = ::read (ownerTerminal.inputFd(), buffer, sizeof (buffer));
                    if (n < 0 && errno == EINTR)
                        break;
#endif
                    // The end (Ctrl+D, a terminal gone): not waited on again.
                    if (n <= 0)
                        return Answer::endOfInput;
                    for (int i = 0; i < int (n); ++i)
                    {
                        if (buffer[i] == '\n' || buffer[i] == '\r')
                            return ! tooLong && OwnerTerminal::agrees (answer) ? Answer::agreed : Answer::declined;
                        if (answer.size() < longestKept)
                            answer += buffer[i];
                        else
                            tooLong = true;
                    }
                    break;
                }
            }
        }
    }

    int update()
    {
        // A signal is heard inside a step too, between slices of its waits:
        // a boot loader that stays busy does not keep the user waiting.
        updater->stopRequested = [this] { return interruptions.happened(); };
        show (report.phase (session.start()));
        for (;;)
        {
            // At the device's own speed: a step waits inside itself what the
            // device asks (its poll time-outs) and nothing more is needed
            // between steps, so the next follows at once. The window's pause
            // between turns (and the tidy-up's second that it makes) is for
            // its eyes and a redraw, which a terminal does not need; a stop
            // is still heard here and between the slices of a step's waits.
            const bool stopped = interruptions.happened();
            if (session.isOver())
                break;
            if (stopped)
                return stoppedDuringUpdate();

            followResize();
            const auto turn = session.step();
            if (session.wasStopped())
                return stoppedDuringUpdate();
            if (turn.advance == nullptr)
                show (report.progress (turn.progress));
            else
            {
                // The phase handed over is done: its last tenth and its 100%.
                show (report.progress (1.0));
                show (turn.next == UpdatePhase::Complete ? report.status (turn.advance) : report.phase (turn.advance));
            }
        }

        const int signalsBefore = interruptions.count();
        const auto outcome = session.finish ([&] { return interruptions.count() > signalsBefore; });
        const std::string message = outcome.message.toStdString();
        release();
        if (outcome.complete)
        {
            std::string copied;
            // A bench that asked for its own copy learns whether it has it.
            if (const auto* copy = session.copyFile())
            {
                const auto result = session.copyResult();
                copied = TerminalReport::copyLine (copy->file().getFullPathName().toStdString(), result.written, result.why);
            }
            show (report.endStatus() + TerminalReport::completed (message) + copied);
            return TerminalMode::completed;
        }
        return failure (message, true);
    }

    int failure (const std::string& message, bool logged)
    {
        release();
        tellError (TerminalReport::failed (message, FailureTexts::adviceFor (message), logged ? logLine() : ""));
        const bool cannotOpen = message == FailureTexts::noPermission || message == FailureTexts::openFailed;
        return cannotOpen ? TerminalMode::cannotOpen : TerminalMode::failed;
    }

    int stoppedBeforeUpdate()
    {
        release();
        tellError ("Interrupted.\n");
        return TerminalMode::interrupted;
    }

    int stoppedDuringUpdate()
    {
        // Said before anything else: releasing the instrument and writing the
        // log may take a moment, and the user must know the key was heard.
        tellError (std::string (UpdateTexts::stopping) + "\n");
        session.interrupted (std::string ("the update was interrupted (") + interruptions.name() + ")");
        const bool mayHaveErased = session.mayHaveErased();
        release();
        const int signalsBefore = interruptions.count();
        session.waitForLog (UpdateLogWriter::finalWaitMs, [&] { return interruptions.count() > signalsBefore; });
        tellError (TerminalReport::interrupted (mayHaveErased, logLine()));
        return TerminalMode::interrupted;
    }

    // The instrument goes back to the system: the updater closes it. The
    // session is not asked to step again after this.
    void release() { updater.reset(); }

    std::string logLine() const
    {
        const auto log = session.logResult();
        std::string lines = TerminalReport::logLine (session.logFile().file().getFullPathName().toStdString(), log.written, log.why);
        if (const auto* copy = session.copyFile())
        {
            const auto copied = session.copyResult();
            lines += TerminalReport::copyLine (copy->file().getFullPathName().toStdString(), copied.written, copied.why);
        }
        return lines;
    }

    // A redraw of the status line (no line end) may be replaced by the next
    // one before the terminal takes it; every line is kept.
    void show (const std::string& bytes)
    {
        if (bytes.find ('\n') == std::string::npos)
            screen.status (out, bytes);
        else
            screen.text (out, bytes);
    }

    // The status line fitted again when the terminal's width changed.
    void followResize()
    {
        if (outputIsTerminal())
            show (report.resize (TerminalScreen::columnsOf (out)));
    }

    void tellError (const std::string& text)
    {
        screen.text (out, report.endStatus());
        screen.text (err, text);
    }

    const TerminalOptions& options;
    Interruptions interruptions;
    // After the interruptions: destroyed first, its last texts written while
    // a reader gone still fails a write instead of ending the program.
    TerminalScreen screen;
    OwnerTerminal ownerTerminal;
    TerminalReport report;
    std::unique_ptr<Updater> updater;
    UpdateSession session;
};
} // namespace

int TerminalMode::run (const TerminalOptions& options)
{
    switch (options.mode)
    {
        case TerminalOptions::Mode::wrong:
            put (err, std::string (TerminalOptions::programName) + ": " + options.error + "\nTry '"
                          + TerminalOptions::programName + " --help'.\n");
            return wrongArguments;
        case TerminalOptions::Mode::help:
            put (out, TerminalOptions::usage());
            return completed;
        case TerminalOptions::Mode::version:
            put (out, TerminalOptions::versionLine());
            return completed;
        case TerminalOptions::Mode::window:
        case TerminalOptions::Mode::terminal:
            break;
    }
    return Run (options).run();
}
