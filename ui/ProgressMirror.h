#pragma once

#include <juce_events/juce_events.h>

#include <atomic>

// Carries the worker's progress value to the progress bar without a data race.
// The worker (and the steps it calls) write their own double; the worker
// publishes it here, from any thread, into an atomic. A timer on the message
// thread copies the atomic into the double that the bar watches by reference,
// so that double is written and read on the message thread only.
// Thread: built, ticked and destroyed on the message thread; publish from any.
class ProgressMirror : private juce::Timer
{
public:
    explicit ProgressMirror (double initialValue);
    ~ProgressMirror() override;

    // Any thread.
    void publish (double value) noexcept;

    // Message thread only: the double for juce::ProgressBar to watch.
    double& shown() noexcept { return shownValue; }

    // The progress bar polls every 30 ms; copying at the same rate keeps what
    // it shows at most one of its own ticks behind the worker.
    static constexpr int intervalMs = 30;

private:
    void timerCallback() override;

    std::atomic<double> published;
    double shownValue;
};
