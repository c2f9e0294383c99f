#pragma once

#include "Updater.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A stand-in updater for the worker's tests: it plays a script of results,
// records every call in order, and holds each search or step call at a gate
// until the test lets it through, so the test can look at the panel between
// two calls of the worker. isDeviceFound is never held (the worker asks it
// under the message-manager lock).
// Thread: scripted by the test before the panel starts; called by the worker.
class ScriptedUpdater : public Updater
{
public:
    struct Search { int result; bool found; };
    // pollIntervalMs, when given, is the pause the step sets for the turns
    // after it, as the real tidy-up step does. untilStopped: the step waits,
    // as the engine's do while a boot loader stays busy, until the stop
    // request says stop (at most 30 s), then ends as stopped.
    struct Step { UpdatePhase next; std::optional<double> progress = {}; const char* failure = nullptr;
                  std::optional<int32_t> pollIntervalMs = {}; bool untilStopped = false; };
    // One call, with the time it was made.
    struct Call { std::string name; std::chrono::steady_clock::time_point at; };

    // What the test can see after the updater is gone.
    struct Observations
    {
        std::atomic<bool> deleted { false };
        std::atomic<bool> deletedDuringCall { false };
        // Run by the destructor, while the panel that deletes the updater
        // still has its controls.
        std::function<void()> whenDeleted;
    };

    explicit ScriptedUpdater (std::vector<Search> searches = {}, std::vector<Step> steps = {},
                              Observations* observations = nullptr);
    ~ScriptedUpdater() override;

    bool isDeviceFound() override;
    int findDevice() override;
    UpdatePhase stepInitialise (double& progress) override;
    UpdatePhase stepErase (double& progress) override;
    UpdatePhase stepProgram (double& progress) override;
    UpdatePhase stepTidyUp (double& progress) override;
    int readMemoryLayout() override;

    // Any thread. Held calls so far (entered, whether let through or not).
    int heldCalls();
    // Lets the next n held calls return.
    void allow (int n = 1);
    // Lets every call through from now on.
    void openGate();
    std::vector<std::string> transcript();
    std::vector<Call> timedTranscript();

private:
    void hold (const char* name);
    UpdatePhase playStep (const char* name, double& progress);

    std::deque<Search> searches;
    std::deque<Step> steps;
    Observations* observations;
    bool found = false;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    int entered = 0;
    int allowed = 0;
    bool open = false;
    std::atomic<bool> inCall { false };
};
