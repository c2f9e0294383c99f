#pragma once

// The phase an update is in. Every step operation of an Updater returns the
// phase of the worker's next turn; the worker switches on these numbers.
enum class UpdatePhase : int
{
    Searching = 0,
    Initialising = 1,
    Erasing = 2,
    Programming = 3,
    TidyingUp = 4,
    Complete = 5,
    Failed = 6
};
