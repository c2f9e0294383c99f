#include "TerminalReport.h"

#include "UpdateTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
// Whole hundredths and tenths, read without the rounding error of a product
// (0.3 * 10 is just below 3).
int fraction (double value, int parts)
{
    return int (std::floor (std::clamp (value, 0.0, 1.0) * parts + 1e-9));
}

// A redraw of the status line: the terminal's wrapping at the margin off (a
// line drawn just after a narrowing, before its width is known here, is cut
// at the margin, not wrapped onto a row of its own), the cursor to the
// line's start, and the line cleared with whatever a rewrapping terminal
// made of it below.
const std::string redraw = "\033[?7l\r\033[J";
// Wrapping on again for every other text.
const std::string wrapsAgain = "\033[?7h";
// After a redraw the cursor rests at the line's start, which a terminal that
// rewraps its lines on a resize keeps at the start of the rewrapped line.
const std::string redrawn = "\r" + wrapsAgain;
} // namespace

TerminalReport::Style TerminalReport::styleFor (bool outputIsTerminal, const char* term, bool plain, bool spoken)
{
    if (spoken)
        return Style::spoken;
    const bool capable = term != nullptr && *term != 0 && std::strcmp (term, "dumb") != 0;
    return outputIsTerminal && capable && ! plain ? Style::inPlace : Style::lines;
}

std::string TerminalReport::status (const std::string& text)
{
    inPhase = false;
    if (style == Style::inPlace)
        return rewrite ({ text });
    if (text == lastStatus)
        return {};
    lastStatus = text;
    return text + "\n";
}

std::string TerminalReport::phase (const std::string& text)
{
    phaseText = text;
    inPhase = true;
    lastTenth = 0;
    lastStatus = text;
    if (style == Style::inPlace)
        return rewrite ({ text, true, 0.0 });
    return text + "\n";
}

std::string TerminalReport::progress (double value)
{
    if (! inPhase || value < 0.0)
        return {};
    if (style == Style::inPlace)
        return rewrite ({ phaseText, true, value });
    // A listener hears the phase begin and the outcome: a percentage read
    // aloud every tenth outlasts the update, or is cut by the next.
    if (style == Style::spoken)
        return {};

    // Only the highest tenth reached: a step that covers several tenths
    // (a large sector) is said once, at what it reached.
    const int tenth = fraction (value, 10);
    if (tenth <= lastTenth)
        return {};
    lastTenth = tenth;
    return phaseText + " " + std::to_string (tenth * 10) + "%\n";
}

std::string TerminalReport::line (const std::string& text)
{
    return endStatus() + text + "\n";
}

std::string TerminalReport::resize (int columnsNow)
{
    if (columnsNow <= 0 || columnsNow == columns)
        return {};
    columns = columnsNow;
    if (style != Style::inPlace || ! open)
        return {};
    shownLine = fitted (shown);
    return redraw + shownLine + redrawn;
}

std::string TerminalReport::endStatus()
{
    if (! open)
        return {};
    open = false;
    // Drawn again: a resize since it was drawn may have rewrapped it.
    const std::string last = redraw + fitted (shown) + wrapsAgain + "\n";
    shown = {};
    shownLine.clear();
    return last;
}

std::string TerminalReport::rewrite (const Shown& next)
{
    std::string line = fitted (next);
    if (open && line == shownLine)
        return {};
    open = true;
    shown = next;
    shownLine = line;
    return redraw + line + redrawn;
}

std::string TerminalReport::fitted (const Shown& what) const
{
    // One column short of the width: a line that fills the last column makes
    // some terminals wrap at once.
    const size_t room = size_t (std::max (1, columns - 1));
    if (what.bar)
    {
        char percent[8];
        std::snprintf (percent, sizeof (percent), "%3d%%", fraction (what.value, 100));
        // "<text>  [<cells>] <percent>": the bar as wide as it may be, up to its
        // full width, and only while it still shows a fifth at a glance.
        const size_t around = what.text.size() + std::strlen ("  [] ") + std::strlen (percent);
        const int cells = room > around ? int (std::min<size_t> (barCells, room - around)) : 0;
        if (cells >= 5)
        {
            const int filled = fraction (what.value, cells);
            return what.text + "  [" + std::string (size_t (filled), '#') + std::string (size_t (cells - filled), '-')
                 + "] " + percent;
        }
        const std::string shortLine = what.text + " " + std::to_string (fraction (what.value, 100)) + "%";
        if (shortLine.size() <= room)
            return shortLine;
    }
    return what.text.substr (0, room);
}

std::string TerminalReport::completed (const std::string& message)
{
    return std::string (UpdateTexts::completeTitle) + "\n" + message + "\n";
}

std::string TerminalReport::failed (const std::string& message, const char* advice, const std::string& logLine)
{
    std::string text = std::string (UpdateTexts::failedTitle) + "\n" + message + "\n";
    if (advice != nullptr)
        text += std::string ("What to do: ") + advice + "\n";
    return text + logLine;
}

std::string TerminalReport::logLine (const std::string& path, bool written, const std::string& whyNot)
{
    // Naming a file that was not written would send the owner to the log of
    // an update before, or to nothing.
    if (written)
        return "The log of this update: " + path + "\n";
    return "No log was written: " + whyNot + ".\n";
}

std::string TerminalReport::copyLine (const std::string& path, bool written, const std::string& whyNot)
{
    if (written)
        return "A copy of the log: " + path + "\n";
    return "No copy of the log was written to " + path + ": " + whyNot + ".\n";
}

std::string TerminalReport::interrupted (bool mayHaveErased, const std::string& logLine)
{
    std::string text = "Interrupted.\n";
    text += mayHaveErased ? "The Veltaro's firmware may already be erased: put it back into its boot loader and run "
                            "the updater again to finish the update.\n"
                          : "Nothing was erased: the Veltaro's firmware is as it was.\n";
    return text + logLine;
}
