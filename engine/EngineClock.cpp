#include "EngineClock.h"

#include <chrono>
#include <thread>

void EngineClock::sleepMs (int milliseconds)
{
    // To a deadline: a signal that interrupts the sleep does not shorten it
    // (juce::Thread::sleep returns at the first one), so the device is never
    // asked before the time it gave.
    std::this_thread::sleep_until (std::chrono::steady_clock::now() + std::chrono::milliseconds (milliseconds));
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
