#pragma once

#include "EngineClock.h"

#include <algorithm>
#include <cstdint>

// A clock for the engine tests: a wait moves it on at once instead of
// sleeping, so that bounds of seconds are tested in microseconds, and it
// remembers how long the engine waited in all and at most at once.
class VirtualClock : public EngineClock
{
public:
    void sleepMs (int milliseconds) override
    {
        now += milliseconds;
        total += milliseconds;
        longest = std::max (longest, milliseconds);
        ++sleeps;
    }
    int64_t nowMs() override { return now; }

    int64_t now = 0;
    int64_t total = 0;
    int longest = 0;
    int sleeps = 0;
};
