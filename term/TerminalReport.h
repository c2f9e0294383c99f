#pragma once

#include <string>

// What the terminal mode prints, as bytes: the status of the search and of
// each phase on standard output, in one of two styles, and the outcome's
// texts. In place, one status line is rewritten, fitted to the terminal's
// width (the bar narrowed, then left out, then the text cut), with a bar and
// the percent of the phase: each redraw clears the line and whatever a
// narrowed terminal rewrapped of it, and leaves the cursor at the line's
// start, with the terminal's wrapping off while it is drawn (see the .cpp);
// it is ended with a newline, drawn once more at the width of the moment,
// before any other line. In lines, each event is a line
// of its own and nothing is rewritten: each status once, and every tenth of a
// phase as "<phase text> <n>%". Spoken is for a listener (a screen reader
// reads every line aloud): the lines without the tenths, that is one line per
// search status and per phase, then the outcome. Pure: the caller writes the bytes where they
// belong and says what width the terminal has.
class TerminalReport
{
public:
    enum class Style { inPlace, lines, spoken };

    static constexpr int barCells = 20;

    // Spoken when asked for, wherever the output goes; otherwise in place only
    // on a terminal that can take it, and only when not asked for lines.
    static Style styleFor (bool outputIsTerminal, const char* term, bool plain, bool spoken = false);

    // Columns the in-place line is fitted to when the terminal does not say.
    static constexpr int defaultColumns = 80;

    explicit TerminalReport (Style styleToUse, int columnsToUse = defaultColumns)
        : style (styleToUse), columns (columnsToUse > 0 ? columnsToUse : defaultColumns)
    {
    }

    // The terminal's width now (0 or less: not known): the status line drawn
    // again to fit it when it changed and one is shown.
    std::string resize (int columnsNow);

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
    // The same for the copy asked for with --log.
    static std::string copyLine (const std::string& path, bool written, const std::string& whyNot);

private:
    // What the status line shows: a text, or the phase's text with its bar at `value`.
    struct Shown
    {
        std::string text;
        bool bar = false;
        double value = 0.0;
    };
    std::string rewrite (const Shown& next);
    std::string fitted (const Shown& what) const;

    Style style;
    int columns;
    std::string phaseText;
    bool inPhase = false;
    // In place: what the status line shows, and whether it is open (not yet ended).
    Shown shown;
    std::string shownLine;
    bool open = false;
    // Lines: the last status printed, and the last tenth of the phase.
    std::string lastStatus;
    int lastTenth = 0;
};
