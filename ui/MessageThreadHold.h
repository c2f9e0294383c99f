#pragma once

#include <juce_events/juce_events.h>

// The worker's hold on the message thread: while it is held, the message
// thread waits inside a message of the worker's, so the worker may change the
// panel's controls. It is what juce::MessageManagerLock built for the worker's
// own thread does (the wait ends when the hold is gained or the worker is told
// to exit), but with one lock object for the worker's whole life, taken and
// given back again and again.
//
// Why not a juce::MessageManagerLock per block: in JUCE 7.0.5 the message
// thread hands the lock over by setting a flag and then signalling an event
// inside the lock object; a worker that sees the flag first goes on, gives the
// lock back and leaves the block while the message thread has yet to signal,
// so the signal writes to a lock whose stack memory the worker may already
// have reused (seen once in a test run on two loaded cores: the program
// aborted mid-update on a corrupted mutex). A late signal to a lock object
// that lives on only wakes a wait that then looks again and waits on.
// Thread: built and destroyed on the message thread while the worker is not
// running; take and giveBack on the worker only.
class MessageThreadHold : private juce::Thread::Listener
{
public:
    explicit MessageThreadHold (juce::Thread& workerToHoldFor);
    ~MessageThreadHold() override;

    // Waits until the message thread is held for the worker, or until the
    // worker is told to exit (also when it has been told already). True when
    // held: give it back with giveBack.
    bool take();
    void giveBack();

    // Held from its construction, if it could be, to the end of its block.
    class Scope
    {
    public:
        explicit Scope (MessageThreadHold& holdToTake) : hold (holdToTake), held (hold.take()) {}
        ~Scope()
        {
            if (held)
                hold.giveBack();
        }
        bool wasGained() const noexcept { return held; }

    private:
        MessageThreadHold& hold;
        const bool held;

        JUCE_DECLARE_NON_COPYABLE (Scope)
    };

private:
    void exitSignalSent() override;

    juce::Thread& worker;
    juce::MessageManager::Lock lock;

    JUCE_DECLARE_NON_COPYABLE (MessageThreadHold)
};
