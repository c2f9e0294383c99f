// The worker's hold on the message thread: gained again and again from one
// object, the message thread waiting while it is held; a wait that ends
// without it when the worker is told to exit.

#include "MessageThreadHold.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace
{
// A worker that runs `body` with a hold of its own.
class Worker : public juce::Thread
{
public:
    explicit Worker (std::function<void (Worker&)> bodyToRun) : juce::Thread ("Worker"), body (std::move (bodyToRun)) {}
    ~Worker() override { stopThread (5000); }

    void run() override
    {
        body (*this);
        finished = true;
    }

    MessageThreadHold hold { *this };
    std::atomic<bool> finished { false };

private:
    std::function<void (Worker&)> body;
};

// Something else on the stack between two holds, where the last one's lock
// object would have been.
void __attribute__ ((noinline)) scribble (int seed)
{
    volatile char stack[512];
    for (auto& c : stack)
        c = static_cast<char> (seed);
}

// The message thread, looking whether it ever runs while the worker holds it.
class Watcher : private juce::Timer
{
public:
    explicit Watcher (const std::atomic<bool>& heldToWatch) : held (heldToWatch) { startTimer (1); }
    ~Watcher() override { stopTimer(); }
    std::atomic<int> ranWhileHeld { 0 };

private:
    void timerCallback() override
    {
        if (held)
            ++ranWhileHeld;
    }
    const std::atomic<bool>& held;
};

void dispatchUntil (const std::atomic<bool>& done)
{
    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}
} // namespace

TEST (MessageThreadHold, TakenAgainAndAgainEveryTakeHoldsTheMessageThreadUntilGivenBack)
{
    constexpr int rounds = 5000;
    std::atomic<int> gained { 0 }, lockedWhileHeld { 0 };
    std::atomic<bool> held { false };
    Watcher watcher (held);
    Worker worker ([&] (Worker& self) {
        for (int i = 0; i < rounds; ++i)
        {
            {
                const MessageThreadHold::Scope scope (self.hold);
                if (scope.wasGained())
                {
                    held = true;
                    ++gained;
                    lockedWhileHeld += juce::MessageManager::getInstance()->currentThreadHasLockedMessageManager() ? 1 : 0;
                    held = false;
                }
            }
            scribble (i);
        }
    });
    worker.startThread();
    dispatchUntil (worker.finished);
    EXPECT_EQ (gained.load(), rounds);
    EXPECT_EQ (lockedWhileHeld.load(), rounds);
    EXPECT_EQ (watcher.ranWhileHeld.load(), 0);
}

TEST (MessageThreadHold, AWaitForABusyMessageThreadEndsWithoutTheHoldWhenTheWorkerIsToldToExit)
{
    std::atomic<bool> waiting { false }, gained { true };
    Worker worker ([&] (Worker& self) {
        waiting = true;
        gained = self.hold.take();
        if (gained)
            self.hold.giveBack();
    });
    worker.startThread();
    // The message thread is busy here: it runs no message until the worker has ended.
    while (! waiting)
        juce::Thread::yield();
    juce::Thread::sleep (20);
    worker.signalThreadShouldExit();
    EXPECT_TRUE (worker.waitForThreadToExit (5000)) << "the wait for the hold did not end with the exit signal";
    EXPECT_FALSE (gained.load());
    // The worker's message, still queued, finds no one waiting for it.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
}

TEST (MessageThreadHold, AWorkerAlreadyToldToExitIsNotHeldAndDoesNotWait)
{
    std::atomic<bool> gained { true };
    Worker worker ([&] (Worker& self) {
        self.signalThreadShouldExit();
        gained = self.hold.take();
        if (gained)
            self.hold.giveBack();
    });
    worker.startThread();
    EXPECT_TRUE (worker.waitForThreadToExit (5000));
    EXPECT_FALSE (gained.load());
}
