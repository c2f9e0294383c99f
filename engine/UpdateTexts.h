#pragma once

#include "SearchSight.h"
#include "UpdatePhase.h"

// The words an update shows its user while it searches and steps, and the
// titles of its outcome: one copy for the window and the terminal, so the two
// never tell the same moment differently. The window adds its own tails (the
// trailing blank of the search text, "click Update" after the detected one).
// Thread: any; constant data.
struct UpdateTexts
{
    // ---- the search
    static constexpr const char* searching = "Looking for Veltaro ...";
    static constexpr const char* detected = "Veltaro detected";
    static constexpr const char* several = "Several Veltaros attached - remove all but one";

    // The search text for what a search saw.
    static constexpr const char* searchText (SearchSight sight)
    {
        switch (sight)
        {
            case SearchSight::one: return detected;
            case SearchSight::several: return several;
            case SearchSight::nothing: break;
        }
        return searching;
    }

    // ---- the phases, each shown from the turn that hands over to it
    static constexpr const char* initialising = "Initialising ...";
    static constexpr const char* erasing = "Erasing ...";
    static constexpr const char* programming = "Programming ...";
    static constexpr const char* tidyingUp = "Tidying up ...";
    static constexpr const char* finished = "Finished";
    // The terminal's answer to Ctrl+C (or another signal) during the update.
    static constexpr const char* stopping = "Stopping ...";

    // ---- the outcome
    static constexpr const char* completeTitle = "Update Complete";
    static constexpr const char* failedTitle = "Update Failed";

    // The text shown when a step of `from` hands over to `to`; nullptr when
    // the step stays in its phase or fails (the failing phase's text stays).
    static constexpr const char* advanceText (UpdatePhase from, UpdatePhase to)
    {
        struct Advance { UpdatePhase from, to; const char* text; };
        constexpr Advance advances[] = {
            { UpdatePhase::Initialising, UpdatePhase::Erasing, erasing },
            { UpdatePhase::Erasing, UpdatePhase::Programming, programming },
            { UpdatePhase::Programming, UpdatePhase::TidyingUp, tidyingUp },
            { UpdatePhase::TidyingUp, UpdatePhase::Complete, finished },
        };
        for (const auto& a : advances)
            if (a.from == from && a.to == to)
                return a.text;
        return nullptr;
    }
};
