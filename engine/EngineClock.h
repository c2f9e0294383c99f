#pragma once

#include <cstdint>

// How the engine waits and how it tells how long the device has been busy.
// The program uses the real one; tests hand the updater a clock of their own,
// so that waits of seconds pass at once and still count as seconds.
// Thread: called on the update worker only.
class EngineClock
{
public:
    virtual ~EngineClock() = default;

    virtual void sleepMs (int milliseconds);
    // Milliseconds on a clock that never goes back.
    virtual int64_t nowMs();

    // The steady clock, and sleeps that last their whole time whatever
    // signals come meanwhile; shared, it keeps no state.
    static EngineClock& real();
};
