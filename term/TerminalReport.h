#pragma once

#include <string>

// What the terminal mode prints, as bytes: the status of the search and of
// each phase on standard output, in one of two styles, and the outcome's
// texts. In place, one status line is rewritten ("\r", the text, then
// "\033[K" to clear what is left of the line), with a bar and the percent of
// the phase; it is ended with a newline before any other line. In lines, each
// event is a line of its own and nothing is rewritten: each status once, and
// every tenth of a phase as "<phase text> <n>%". Pure: the caller writes the
// bytes where they belong.
// Thread: the terminal mode's only.
class TerminalReport
{
public:
    enum class Style { inPlace, lines };

    static constexpr int barCells = 20;

    // In place only on a terminal that can take it, and only when not asked for lines.
    static Style styleFor (bool outputIsTerminal, const char* term, bool plain);

    explicit TerminalReport (Style styleToUse) : style (styleToUse) {}

    // A search text, or "Finished": the text alone. A text shown already is not shown again.
    std::string status (const std::string& text);
    // A phase begins: its text, in place with an empty bar.
    std::string phase (const std::string& text);
    // The progress of the current phase, 0 to 1 (below 0: not known yet).
    std::string progress (double value);
    // A line of its own (the prompt): the status line is ended first.
    std::string line (const std::string& text);
    // Ends the status line, if one is being rewritten: before anything else
    // reaches the terminal (standard error as well) and before the end.
    std::string endStatus();

    // ---- the outcome, each ending with a newline
    // Standard output, after a complete update.
    static std::string completed (const std::string& message);
    // Standard error, after a failed one; the advice line only with advice,
    // then `logLine` (logLine(), or empty before an update has begun).
    static std::string failed (const std::string& message, const char* advice, const std::string& logLine);
    // Standard error, after an update stopped between two steps.
    static std::string interrupted (bool mayHaveErased, const std::string& logLine);
    // The line that names the log of the update: its file when it was
    // written, otherwise that there is none, and why.
    static std::string logLine (const std::string& path, bool written, const std::string& whyNot);

private:
    std::string rewrite (const std::string& text);
    std::string phaseLine (double value) const;

    Style style;
    std::string phaseText;
    bool inPhase = false;
    // In place: what the status line shows, and whether it is open (not yet ended).
    std::string shown;
    bool open = false;
    // Lines: the last status printed, and the last tenth of the phase.
    std::string lastStatus;
    int lastTenth = 0;
};
