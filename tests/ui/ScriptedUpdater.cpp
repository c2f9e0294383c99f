#include "ScriptedUpdater.h"

#include <thread>

ScriptedUpdater::ScriptedUpdater (std::vector<Search> s, std::vector<Step> st, Observations* o)
    : searches (s.begin(), s.end()), steps (st.begin(), st.end()), observations (o)
{
    // Fast turns: the tests pace the worker with the gate, not with time.
    pollIntervalMs = 1;
}

ScriptedUpdater::~ScriptedUpdater()
{
    if (observations != nullptr)
    {
        observations->deletedDuringCall = inCall.load();
        observations->deleted = true;
        if (observations->whenDeleted)
            observations->whenDeleted();
    }
}

bool ScriptedUpdater::isDeviceFound()
{
    const std::lock_guard<std::mutex> lock (mutex);
    calls.push_back ({ "isDeviceFound", std::chrono::steady_clock::now() });
    return found;
}

int ScriptedUpdater::findDevice()
{
    hold ("findDevice");
    const std::lock_guard<std::mutex> lock (mutex);
    if (searches.empty())
        return 0;
    const Search s = searches.front();
    searches.pop_front();
    found = s.found;
    return s.result;
}

UpdatePhase ScriptedUpdater::stepInitialise (double& p) { return playStep ("stepInitialise", p); }
UpdatePhase ScriptedUpdater::stepErase (double& p) { return playStep ("stepErase", p); }
UpdatePhase ScriptedUpdater::stepProgram (double& p) { return playStep ("stepProgram", p); }
UpdatePhase ScriptedUpdater::stepTidyUp (double& p) { return playStep ("stepTidyUp", p); }

int ScriptedUpdater::readMemoryLayout()
{
    return -1;
}

UpdatePhase ScriptedUpdater::playStep (const char* name, double& progress)
{
    hold (name);
    Step s { UpdatePhase::Failed, {}, "script ended" };
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (! steps.empty())
        {
            s = steps.front();
            steps.pop_front();
        }
    }
    if (s.progress)
        progress = *s.progress;
    if (s.failure != nullptr)
        message = s.failure;
    if (s.pollIntervalMs)
        pollIntervalMs = *s.pollIntervalMs;
    if (s.untilStopped)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (! (stopRequested && stopRequested()) && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        stopped = true;
        s.next = UpdatePhase::Failed;
    }
    inCall = false;
    return s.next;
}

void ScriptedUpdater::hold (const char* name)
{
    std::unique_lock<std::mutex> lock (mutex);
    inCall = true;
    calls.push_back ({ name, std::chrono::steady_clock::now() });
    const int number = ++entered;
    changed.notify_all();
    changed.wait (lock, [&] { return open || allowed >= number; });
    if (std::string (name) == "findDevice")
        inCall = false;
}

int ScriptedUpdater::heldCalls()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return entered;
}

void ScriptedUpdater::allow (int n)
{
    const std::lock_guard<std::mutex> lock (mutex);
    allowed += n;
    changed.notify_all();
}

void ScriptedUpdater::openGate()
{
    const std::lock_guard<std::mutex> lock (mutex);
    open = true;
    changed.notify_all();
}

std::vector<std::string> ScriptedUpdater::transcript()
{
    std::vector<std::string> names;
    for (const auto& call : timedTranscript())
        names.push_back (call.name);
    return names;
}

std::vector<ScriptedUpdater::Call> ScriptedUpdater::timedTranscript()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return calls;
}
