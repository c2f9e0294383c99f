#pragma once

#include <juce_core/system/juce_TargetPlatform.h>

// The user's ways of ending the terminal mode early (Ctrl+C, a termination
// signal, the terminal or the SSH session going away) turned into a flag and a
// wake-up: a wait for input or for the next turn ends as soon as one comes,
// and the update itself is cut only at a wait (a step asks between slices).
// While it exists a write to a closed output fails instead of ending the
// program.
// POSIX: SIGINT, SIGTERM and SIGHUP set the flag and write to a self-pipe that
// every wait polls beside what it waits for; one that was ignored when the
// program started (nohup, a script's background job) stays ignored. Windows: a console control
// handler (Ctrl+C, Ctrl+Break, the console closing, log-off, shut-down) that
// sets the same flag and an event every wait waits on; at a close it holds
// the process until this is destroyed, the instrument released by then.
// Thread: built, asked and destroyed on one thread; the signal handler may
// run on any. One at a time: it takes the signals over for its lifetime.
class Interruptions
{
public:
    Interruptions();
    ~Interruptions();

    // How many interruptions have come so far.
    int count() const;
    bool happened() const { return count() > 0; }
    // The first one's name ("SIGINT", ...), for the log; "" before any.
    const char* name() const;

    enum class Wait { ready, interrupted, timedOut };
    // Waits up to `timeoutMs` (-1: without limit) for `fd` to have input (a
    // negative fd: for nothing but an interruption). An interruption that
    // came before the call ends it at once.
    Wait wait (int fd, int timeoutMs);

private:
    Interruptions (const Interruptions&) = delete;
    Interruptions& operator= (const Interruptions&) = delete;
};
