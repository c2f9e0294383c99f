#include "ProgressMirror.h"

ProgressMirror::ProgressMirror (double initialValue)
    : published (initialValue), shownValue (initialValue)
{
    startTimer (intervalMs);
}

ProgressMirror::~ProgressMirror()
{
    stopTimer();
}

void ProgressMirror::publish (double value) noexcept
{
    published.store (value, std::memory_order_relaxed);
}

void ProgressMirror::timerCallback()
{
    shownValue = published.load (std::memory_order_relaxed);
}
