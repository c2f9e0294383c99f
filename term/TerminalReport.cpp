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
} // namespace

TerminalReport::Style TerminalReport::styleFor (bool outputIsTerminal, const char* term, bool plain)
{
    const bool capable = term != nullptr && *term != 0 && std::strcmp (term, "dumb") != 0;
    return outputIsTerminal && capable && ! plain ? Style::inPlace : Style::lines;
}

std::string TerminalReport::status (const std::string& text)
{
    inPhase = false;
    if (style == Style::inPlace)
        return rewrite (text);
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
        return rewrite (phaseLine (0.0));
    return text + "\n";
}

std::string TerminalReport::progress (double value)
{
    if (! inPhase || value < 0.0)
        return {};
    if (style == Style::inPlace)
        return rewrite (phaseLine (value));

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

std::string TerminalReport::endStatus()
{
    if (! open)
        return {};
    open = false;
    shown.clear();
    return "\n";
}

std::string TerminalReport::rewrite (const std::string& text)
{
    if (open && text == shown)
        return {};
    open = true;
    shown = text;
    return "\r" + text + "\033[K";
}

std::string TerminalReport::phaseLine (double value) const
{
    const int cells = fraction (value, barCells);
    char percent[8];
    std::snprintf (percent, sizeof (percent), "%3d%%", fraction (value, 100));
    return phaseText + "  [" + std::string (size_t (cells), '#') + std::string (size_t (barCells - cells), '-') + "] "
         + percent;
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

std::string TerminalReport::interrupted (bool mayHaveErased, const std::string& logLine)
{
    std::string text = "Interrupted.\n";
    text += mayHaveErased ? "The Veltaro's firmware may already be erased: put it back into its boot loader and run "
                            "the updater again to finish the update.\n"
                          : "Nothing was erased: the Veltaro's firmware is as it was.\n";
    return text + logLine;
}
