#include "EngineClock.h"

#include <juce_core/juce_core.h>

#include <chrono>

void EngineClock::sleepMs (int milliseconds)
{
    juce::Thread::sleep (milliseconds);
}

int64_t EngineClock::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

EngineClock& EngineClock::real()
{
    static EngineClock clock;
    return clock;
}
