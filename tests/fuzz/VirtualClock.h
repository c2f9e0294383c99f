#pragma once

#include "EngineClock.h"

#include <cstdint>

// A clock for the engine under the fuzzer: a wait only moves the time on, so
// a run never really sleeps, and the stand-in device moves it on too while it
// holds a reply back. Thread: the fuzzer's one thread.
class VirtualClock : public EngineClock
{
public:
    void sleepMs (int milliseconds) override;
    int64_t nowMs() override { return now; }

    void advance (int64_t milliseconds) { now += milliseconds; }

    // A wait of less than nothing is a fault of the caller, not a long wait.
    bool sawNegativeSleep = false;

private:
    int64_t now = 0;
};
