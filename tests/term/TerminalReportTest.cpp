// The bytes the terminal mode prints: the in-place status line with its bar,
// the lines style with its tenths, and the outcome's texts.

#include "TerminalReport.h"

#include "FailureTexts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
using Style = TerminalReport::Style;

// One event given to the report.
struct Event
{
    // The kind decides which member play reads: text for status, phase and line, value for
    // progress, and neither for end.
    enum Kind { status, phase, progress, line, end } kind;
    std::string text;
    double value = 0.0;
};

// Feeds the events in order to one fresh report and joins what each call returns. The report
// remembers its text and progress from event to event, so an event that changes nothing visible
// shows up as no bytes at all, and a single comparison covers both what is printed and what is
// held back.
std::string play (Style style, const std::vector<Event>& events)
{
    TerminalReport report (style);
    std::string bytes;
    for (const auto& e : events)
        switch (e.kind)
        {
            case Event::status: bytes += report.status (e.text); break;
            case Event::phase: bytes += report.phase (e.text); break;
            case Event::progress: bytes += report.progress (e.value); break;
            case Event::line: bytes += report.line (e.text); break;
            case Event::end: bytes += report.endStatus(); break;
        }
    return bytes;
}

Event status (const char* t) { return { Event::status, t }; }
Event phase (const char* t) { return { Event::phase, t }; }
// The empty braces fill the text member so that v lands in value; the other helpers leave value at
// its default of 0.0.
Event progress (double v) { return { Event::progress, {}, v }; }
Event line (const char* t) { return { Event::line, t }; }
Event end() { return { Event::end, {} }; }
} // namespace

// Checks how the style is chosen. In-place needs several conditions at once, and failing one of
// them is enough for lines: a plain request on xterm, a dumb terminal, or output that is not a
// terminal. Asking for spoken outranks all of that, even together with plain or with no terminal.
TEST (TerminalReport, InPlaceOnlyOnATerminalThatIsNotDumbAndOnlyWithoutPlainSpokenWheneverAskedFor)
{
    // spoken comes last and defaults to false, so the rows about the other two styles can leave it
    // out.
    struct Case { bool terminal; const char* term; bool plain; Style style; bool spoken = false; };
    const Case cases[] = {
        { true, "xterm-256color", false, Style::inPlace },
        { true, "linux", false, Style::inPlace },
        { true, "xterm", true, Style::lines },
        { true, "dumb", false, Style::lines },
        { true, "", false, Style::lines },
        { true, nullptr, false, Style::lines },
        { false, "xterm", false, Style::lines },
        { true, "xterm-256color", false, Style::spoken, true },
        { true, "dumb", false, Style::spoken, true },
        { false, nullptr, false, Style::spoken, true },
        { true, "xterm", true, Style::spoken, true },
    };
    for (const auto& c : cases)
    {
        // A null term has to be replaced before the std::string is built, because constructing one
        // from a null pointer is undefined behaviour.
        SCOPED_TRACE (std::string (c.term == nullptr ? "(unset)" : c.term) + (c.terminal ? " terminal" : " file")
                      + (c.plain ? " plain" : "") + (c.spoken ? " spoken" : ""));
        // The null term is passed on as it is: styleFor has to cope with a TERM variable that is
        // not set.
        EXPECT_EQ (TerminalReport::styleFor (c.terminal, c.term, c.plain, c.spoken), c.style);
    }
}

TEST (TerminalReport, InPlaceOneStatusLineIsRewrittenWithTheBarAndThePercentAndEndedBeforeAnyOtherLine)
{
    // Several of these events must add no bytes: the repeated status, progress (-1.0) straight
    // after a phase already drawn at 0 %, 0.334 because it is still 33 % like 0.33, and the second
    // end(). A falling value is drawn, as 0.5 followed by 0.05 shows. Percent and cells are both
    // rounded down: 0.33 of 20 cells is 6.6 and fills 6, and 0.999 gives 99 % with 19 cells, so a
    // full bar appears at 1.0 and not before.
    const std::string bytes = play (Style::inPlace, {
        status ("Looking for Veltaro ..."), status ("Looking for Veltaro ..."), status ("Veltaro detected"),
        line ("Press Return"),
        phase ("Initialising ..."), progress (-1.0), progress (0.33), progress (0.334), progress (1.0),
        phase ("Programming ..."), progress (0.5), progress (0.05), progress (0.999),
        status ("Finished"), end(), end(),
    });
    // Each redraw turns wrapping off, clears the line and what a narrowed
    // terminal rewrapped of it ("\033[J"), and leaves the cursor at the line's
    // start with wrapping on again; the end draws it once more and ends it.
    EXPECT_EQ (bytes,
               "\033[?7l\r\033[JLooking for Veltaro ...\r\033[?7h"
               "\033[?7l\r\033[JVeltaro detected\r\033[?7h"
               "\033[?7l\r\033[JVeltaro detected\033[?7h\nPress Return\n"
               "\033[?7l\r\033[JInitialising ...  [--------------------]   0%\r\033[?7h"
               "\033[?7l\r\033[JInitialising ...  [######--------------]  33%\r\033[?7h"
               "\033[?7l\r\033[JInitialising ...  [####################] 100%\r\033[?7h"
               "\033[?7l\r\033[JProgramming ...  [--------------------]   0%\r\033[?7h"
               "\033[?7l\r\033[JProgramming ...  [##########----------]  50%\r\033[?7h"
               "\033[?7l\r\033[JProgramming ...  [#-------------------]   5%\r\033[?7h"
               "\033[?7l\r\033[JProgramming ...  [###################-]  99%\r\033[?7h"
               "\033[?7l\r\033[JFinished\r\033[?7h"
               "\033[?7l\r\033[JFinished\033[?7h\n");
}

// One column is kept free, so a line may use columns - 1 characters. What does not fit is given up
// in a fixed order: first cells of the bar, then the whole bar, then the percent, and last the end
// of the text.
TEST (TerminalReport, InPlaceTheLineFitsTheTerminalsWidthTheBarNarrowedThenLeftOutThenTheTextCut)
{
    // For each width, the phase line expected at 50 % and the cut form of a 46 character status
    // that has no bar.
    struct Case { int columns; const char* phaseAt50; const char* several; };
    // Text, brackets and percent take 24 columns here, so the bar gets columns - 1 - 24 cells, 20
    // at most. At 44 columns that is 19 cells with 9 filled (9.5 rounded down), at 40 it is 15
    // with 7, at 30 it is 5 with 2. At 29 only 4 would be left, and the bar goes. The percent is
    // padded to three digits, so the bar does not change length between 0 % and 100 %. Width 0
    // stands for not known and cuts nothing.
    const Case cases[] = {
        // Full width: "Programming ...  [" + 20 cells + "]  50%" is 44 columns.
        { 80, "Programming ...  [##########----------]  50%", "Several Veltaros attached - remove all but one" },
        { 45, "Programming ...  [##########----------]  50%", "Several Veltaros attached - remove all but o" },
        { 44, "Programming ...  [#########----------]  50%", "Several Veltaros attached - remove all but " },
        { 40, "Programming ...  [#######--------]  50%", "Several Veltaros attached - remove all " },
        { 30, "Programming ...  [##---]  50%", "Several Veltaros attached - r" },
        { 29, "Programming ... 50%", "Several Veltaros attached - " },
        { 16, "Programming ...", "Several Veltaro" },
        { 10, "Programmi", "Several V" },
        { 1, "P", "S" },
        { 0, "Programming ...  [##########----------]  50%", "Several Veltaros attached - remove all but one" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.columns) + " columns");
        TerminalReport report (Style::inPlace, c.columns);
        EXPECT_EQ (report.status ("Several Veltaros attached - remove all but one"), std::string ("\033[?7l\r\033[J") + c.several + "\r\033[?7h");
        // Narrow enough, 0 % and 50 % look alike: the last redraw is what shows.
        std::string drawn = report.phase ("Programming ...");
        // Appended and not assigned: at 16 columns the percent is not visible, so this call may
        // have nothing to redraw, and the search below then has to find the phase's own drawing.
        drawn += report.progress (0.5);
        EXPECT_EQ (drawn.substr (drawn.rfind ("\033[?7l\r\033[J")), std::string ("\033[?7l\r\033[J") + c.phaseAt50 + "\r\033[?7h");
        // Ending draws the same cut text again, but without the carriage return, so the newline
        // leaves it standing above the cursor.
        EXPECT_EQ (report.endStatus(), std::string ("\033[?7l\r\033[J") + c.phaseAt50 + "\033[?7h\n");
        // One column is the exception to the free last column, since a single character is still
        // shown there. Width 0 sets no limit to compare with.
        if (c.columns > 1)
        {
            // size() counts bytes, which equals columns here because the texts are plain ASCII.
            EXPECT_LT (std::string (c.phaseAt50).size(), size_t (c.columns)) << "the last column stays free";
        }
    }
}

// Follows one report through several widths. A resize answers with a redraw when a status line is
// showing and the width really changes; otherwise it returns an empty string.
TEST (TerminalReport, InPlaceAResizeRedrawsTheShownLineAtTheNewWidthAndNothingElse)
{
    TerminalReport report (Style::inPlace, 100);
    // The width is taken over even though nothing is drawn: the first progress below already has
    // the 15 cell bar of 40 columns, not the 20 cells that 100 would allow.
    EXPECT_EQ (report.resize (40), "") << "nothing shown yet";
    report.phase ("Programming ...");
    EXPECT_EQ (report.progress (0.5), "\033[?7l\r\033[JProgramming ...  [#######--------]  50%\r\033[?7h");
    EXPECT_EQ (report.resize (40), "") << "the same width";
    EXPECT_EQ (report.resize (0), "") << "a width not known keeps the last one";
    EXPECT_EQ (report.resize (100), "\033[?7l\r\033[JProgramming ...  [##########----------]  50%\r\033[?7h");
    // 20 columns leave 19 characters, exactly the length of "Programming ... 50%", so the percent
    // survives while the bar does not.
    EXPECT_EQ (report.resize (20), "\033[?7l\r\033[JProgramming ... 50%\r\033[?7h");
    // The new width also holds for later drawings, not just for the redraw that resize returned.
    EXPECT_EQ (report.progress (0.75), "\033[?7l\r\033[JProgramming ... 75%\r\033[?7h");
    // Another line must not overwrite the status line, so the report first draws that once more,
    // ends it with a newline and then prints the text.
    EXPECT_EQ (report.line ("Asked"), "\033[?7l\r\033[JProgramming ... 75%\033[?7h\nAsked\n");
    EXPECT_EQ (report.resize (80), "") << "the line is ended: nothing to redraw";

    // The lines style has no line to rewrite, so a resize returns nothing and a later progress is
    // printed whole.
    TerminalReport lines (Style::lines, 100);
    lines.phase ("Programming ...");
    EXPECT_EQ (lines.resize (20), "");
    EXPECT_EQ (lines.progress (0.5), "Programming ... 50%\n") << "lines are never cut";
}

// In this style a phase starts with its bare text, without 0 %, and a progress value is printed
// when it reaches a higher tenth than the last one said. A new phase starts the tenths again,
// which is why "Erasing ... 10%" can follow "Initialising ... 100%".
TEST (TerminalReport, InLinesEachChangeIsALineAndEachTenthOfAPhaseIsSaidOnceAtMostWithoutEscapes)
{
    // 36 small steps of about 2.85 % each, so several fall into every tenth: step 3 is at 8.5 %
    // and silent, step 4 at 11.4 % and gives the 10 % line.
    std::vector<Event> erase { phase ("Erasing ...") };
    // The last step would overshoot, as 36 * 2048 is 73728 of 71868, so it is held at 1.0. Step 35
    // is at 99.7 % and must not yet be said as 100 %.
    for (int sector = 1; sector <= 36; ++sector)
        erase.push_back (progress (std::min (1.0, sector * 2048 / 71868.0)));
    // The repeated status, progress (-1.0) and the second 1.0 must stay silent; 0.33 and 0.67 are
    // rounded down to 30 % and 60 %.
    std::vector<Event> events {
        status ("Looking for Veltaro ..."), status ("Several Veltaros attached - remove all but one"),
        status ("Several Veltaros attached - remove all but one"), status ("Veltaro detected"), line ("Press Return"),
        phase ("Initialising ..."), progress (-1.0), progress (0.33), progress (0.67), progress (1.0), progress (1.0),
    };
    events.insert (events.end(), erase.begin(), erase.end());
    // Large steps: only the tenth reached; tenths computed without the product's rounding error.
    for (const auto& e : { phase ("Programming ..."), progress (0.3), progress (0.29), progress (0.75),
                           progress (0.7999), progress (1.0), status ("Finished"), end() })
        events.push_back (e);

    // In the programming phase 0.29 is silent because it lies below the 30 % already said, 0.75
    // jumps straight to 70 % without the tenths between, and 0.7999 is still 70 %. end() adds
    // nothing, since every line here already carries its newline.
    EXPECT_EQ (play (Style::lines, events),
               "Looking for Veltaro ...\n"
               "Several Veltaros attached - remove all but one\n"
               "Veltaro detected\n"
               "Press Return\n"
               "Initialising ...\n"
               "Initialising ... 30%\n"
               "Initialising ... 60%\n"
               "Initialising ... 100%\n"
               "Erasing ...\n"
               "Erasing ... 10%\nErasing ... 20%\nErasing ... 30%\nErasing ... 40%\nErasing ... 50%\n"
               "Erasing ... 60%\nErasing ... 70%\nErasing ... 80%\nErasing ... 90%\nErasing ... 100%\n"
               "Programming ...\n"
               "Programming ... 30%\n"
               "Programming ... 70%\n"
               "Programming ... 100%\n"
               "Finished\n");
}

// Plays the same events in two styles, so the two results differ by the percent lines and nothing
// else.
TEST (TerminalReport, SpokenSaysEachStatusAndEachPhaseOnceWithoutPercentagesWhereLinesSayEveryTenth)
{
    // A whole update as the terminal mode reports it, tidy-up's tenths and all.
    std::vector<Event> events {
        status ("Looking for Veltaro ..."), status ("Looking for Veltaro ..."), status ("Veltaro detected"),
        line ("Press Return"), phase ("Initialising ..."), progress (-1.0), progress (0.5), progress (1.0),
        phase ("Erasing ..."), progress (0.25), progress (1.0),
        phase ("Programming ..."), progress (0.0), progress (0.55), progress (1.0), phase ("Tidying up ..."),
    };
    // The divisor is a double, as whole-number division would give 0 until the tenth step. Values
    // such as 0.3 and 0.7 are stored slightly below the true tenth, yet each must still be said as
    // its own tenth.
    for (int tenth = 1; tenth <= 10; ++tenth)
        events.push_back (progress (tenth / 10.0));
    events.push_back (status ("Finished"));
    events.push_back (end());

    EXPECT_EQ (play (Style::spoken, events),
               "Looking for Veltaro ...\n"
               "Veltaro detected\n"
               "Press Return\n"
               "Initialising ...\n"
               "Erasing ...\n"
               "Programming ...\n"
               "Tidying up ...\n"
               "Finished\n");
    // play builds a new report for each call, so nothing said in the spoken run is held back here.
    // 0.25 and 0.55 are rounded down to 20 % and 50 %, and 0.0 adds no line.
    EXPECT_EQ (play (Style::lines, events),
               "Looking for Veltaro ...\n"
               "Veltaro detected\n"
               "Press Return\n"
               "Initialising ...\n"
               "Initialising ... 50%\n"
               "Initialising ... 100%\n"
               "Erasing ...\n"
               "Erasing ... 20%\n"
               "Erasing ... 100%\n"
               "Programming ...\n"
               "Programming ... 50%\n"
               "Programming ... 100%\n"
               "Tidying up ...\n"
               "Tidying up ... 10%\nTidying up ... 20%\nTidying up ... 30%\nTidying up ... 40%\n"
               "Tidying up ... 50%\nTidying up ... 60%\nTidying up ... 70%\nTidying up ... 80%\n"
               "Tidying up ... 90%\nTidying up ... 100%\n"
               "Finished\n")
        << "--plain stays as it was for scripts";
}

TEST (TerminalReport, TheOutcomesTextsNameTheMessageTheAdviceAndTheLog)
{
    EXPECT_EQ (TerminalReport::completed ("Veltaro firmware successfully updated to version 2.0.2.\nSwitch it off."),
               "Update Complete\nVeltaro firmware successfully updated to version 2.0.2.\nSwitch it off.\n");

    // logLine returns a whole line with its newline, which failed and interrupted then append
    // unchanged as their last line.
    const std::string logged = TerminalReport::logLine ("/home/u/.local/state/veltaro-firmware-updater/last-update.log", true, "");
    // The advice is looked up from the failure's own text. The expected output is spelled out
    // instead of built from FailureTexts, so a change of wording there shows up here.
    EXPECT_EQ (TerminalReport::failed (FailureTexts::eraseFailed, FailureTexts::adviceFor (FailureTexts::eraseFailed), logged),
               "Update Failed\nGuru meditation 0x300.\n"
               "What to do: Put the Veltaro back into its boot loader and run the updater again.\n"
               "The log of this update: /home/u/.local/state/veltaro-firmware-updater/last-update.log\n");
    EXPECT_EQ (TerminalReport::failed ("USB could not be started on this computer.", "Restart the computer.", ""),
               "Update Failed\nUSB could not be started on this computer.\nWhat to do: Restart the computer.\n");
    // A null advice leaves out the whole "What to do:" line, so the log line follows the message
    // directly.
    EXPECT_EQ (TerminalReport::failed ("Something new.", nullptr, TerminalReport::logLine ("/l.log", true, "")),
               "Update Failed\nSomething new.\nThe log of this update: /l.log\n");

    // The flag tells whether erasing may have begun, and it decides between "nothing was erased"
    // and the instructions for finishing the update.
    EXPECT_EQ (TerminalReport::interrupted (false, TerminalReport::logLine ("/l.log", true, "")),
               "Interrupted.\nNothing was erased: the Veltaro's firmware is as it was.\nThe log of this update: /l.log\n");
    EXPECT_EQ (TerminalReport::interrupted (true, TerminalReport::logLine ("/l.log", true, "")),
               "Interrupted.\nThe Veltaro's firmware may already be erased: put it back into its boot loader and run "
               "the updater again to finish the update.\nThe log of this update: /l.log\n");
}

TEST (TerminalReport, TheCopyAskedForIsNamedWhenWrittenOtherwiseWhereItWasNotAndWhy)
{
    EXPECT_EQ (TerminalReport::copyLine ("/srv/bench/run-7.log", true, ""), "A copy of the log: /srv/bench/run-7.log\n");
    // The reason comes without a full stop and copyLine adds it. Unlike logLine, it names the path
    // even when nothing was written, because the user asked for that very place.
    EXPECT_EQ (TerminalReport::copyLine ("/tmp/run-7.log", false, "others may write in /tmp"),
               "No copy of the log was written to /tmp/run-7.log: others may write in /tmp.\n");
}

// Checks the failed write on its own first, then inside both outcomes that carry a log line.
TEST (TerminalReport, ALogThatWasNotWrittenIsNeverNamedTheOutcomeSaysThereIsNoneAndWhy)
{
    // why has no full stop; line is the complete sentence expected from it, newline included.
    struct Case { const char* why; const char* line; };
    const Case cases[] = {
        { "there is no home folder to keep it in", "No log was written: there is no home folder to keep it in.\n" },
        { "others may write in /home/u/.local/state/veltaro-firmware-updater",
          "No log was written: others may write in /home/u/.local/state/veltaro-firmware-updater.\n" },
        { "the disk did not answer", "No log was written: the disk did not answer.\n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        // The path is passed in although the write failed, so the comparison below proves that
        // last-update.log is not mentioned.
        const std::string line = TerminalReport::logLine ("/home/u/.local/state/veltaro-firmware-updater/last-update.log", false, c.why);
        EXPECT_EQ (line, c.line);
        // With no advice, the log line has to come right after the message.
        EXPECT_EQ (TerminalReport::failed ("Guru meditation 0x300.", nullptr, line), std::string ("Update Failed\nGuru meditation 0x300.\n") + c.line);
        EXPECT_EQ (TerminalReport::interrupted (false, line),
                   std::string ("Interrupted.\nNothing was erased: the Veltaro's firmware is as it was.\n") + c.line);
    }
}
