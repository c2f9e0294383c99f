#include "TerminalMode.h"

#include "FailureTexts.h"
#include "FirmwarePayload.h"
#include "Interruptions.h"
#include "STM32USBUpdater.h"
#include "TerminalOptions.h"
#include "TerminalReport.h"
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
#else
 #include <unistd.h>
#endif

namespace
{
constexpr int out = 1;
constexpr int err = 2;

// Writes it all, or as much as the other end takes: a terminal that has gone
// away must not stop an update half-way.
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

// The answer to the question: Return, the end of input, or an interruption.
enum class Answer { returnPressed, endOfInput, interrupted };

class Run
{
public:
    explicit Run (const TerminalOptions& optionsToUse)
        : options (optionsToUse),
          report (TerminalReport::styleFor (outputIsTerminal(), std::getenv ("TERM"), options.plain)),
          updater (std::make_unique<STM32USBUpdater>()),
          session (*updater, VELTARO_VERSION)
    {
    }

    int run()
    {
        if (updater->usbStartError.isNotEmpty())
            return failure (updater->usbStartError.toStdString(), false);

        show (report.status (UpdateTexts::searching));
        const int found = search();
        if (found != TerminalMode::completed)
            return found;
        return update();
    }

private:
    // Searches until exactly one instrument is found and, unless --yes, the
    // user answers Return while it still is; an exit status when it ends
    // otherwise, TerminalMode::completed when the update may start.
    int search()
    {
        auto deadline = startDeadline();
        for (;;)
        {
            if (session.search())
                show (report.status (session.searchText()));

            if (session.mayStart())
            {
                if (options.yes)
                    return TerminalMode::completed;

                show (report.line (std::string ("Press Return to update the Veltaro to firmware ") + firmwareVersion
                                   + ", or Ctrl+C to leave it as it is."));
                switch (waitForAnswer())
                {
                    case Answer::interrupted:
                        return stoppedBeforeUpdate();
                    case Answer::endOfInput:
                        tellError ("No answer: nothing was changed. Give --yes to update without asking.\n");
                        release();
                        return TerminalMode::interrupted;
                    case Answer::returnPressed:
                        break;
                }
                if (session.mayStart())
                    return TerminalMode::completed;
                // Gone, or joined by another, while the question waited:
                // said now, and the search goes on.
                show (report.status (session.searchText()));
                deadline = startDeadline();
            }
            else if (deadline.has_value() && std::chrono::steady_clock::now() >= *deadline)
            {
                tellError ("No Veltaro found within " + std::to_string (options.waitSeconds)
                           + " seconds. Put the Veltaro into its boot loader, connect it (only it) and run the "
                             "updater again.\n");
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

    // Reads standard input until a line ends, searching on every poll
    // interval meanwhile (silently: what changed is said when Return comes).
    Answer waitForAnswer()
    {
        for (;;)
        {
            switch (interruptions.wait (0, updater->pollIntervalMs))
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
                    const auto n = ::_read (0, buffer, sizeof (buffer));
#else
                    const auto n = ::read (0, buffer, sizeof (buffer));
                    if (n < 0 && errno == EINTR)
                        break;
#endif
                    if (n <= 0)
                        return Answer::endOfInput;
                    for (int i = 0; i < int (n); ++i)
                        if (buffer[i] == '\n' || buffer[i] == '\r')
                            return Answer::returnPressed;
                    break;
                }
            }
        }
    }

    int update()
    {
        show (report.phase (session.start()));
        for (;;)
        {
            // Paced like the window's worker: a poll interval after every turn.
            const bool stopped = interruptions.wait (-1, updater->pollIntervalMs) == Interruptions::Wait::interrupted;
            if (session.isOver())
                break;
            if (stopped)
                return stoppedDuringUpdate();

            const auto turn = session.step();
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
            show (report.endStatus() + TerminalReport::completed (message));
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
        return TerminalReport::logLine (session.logFile().file().getFullPathName().toStdString(), log.written, log.why);
    }

    void show (const std::string& bytes) { put (out, bytes); }

    void tellError (const std::string& text)
    {
        put (out, report.endStatus());
        put (err, text);
    }

    const TerminalOptions& options;
    Interruptions interruptions;
    TerminalReport report;
    std::unique_ptr<Updater> updater;
    UpdateSession session;
};
} // namespace

bool TerminalMode::wanted (int argc, const char* const* argv)
{
    return TerminalOptions::parse (argc, argv).mode != TerminalOptions::Mode::window;
}

int TerminalMode::run (int argc, const char* const* argv)
{
    const auto options = TerminalOptions::parse (argc, argv);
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
