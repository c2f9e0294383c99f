#include "MessageThreadHold.h"

MessageThreadHold::MessageThreadHold (juce::Thread& workerToHoldFor)
    : worker (workerToHoldFor)
{
}

MessageThreadHold::~MessageThreadHold() = default;

bool MessageThreadHold::take()
{
    // Listening first: an exit signal that comes while the worker waits for
    // the message thread ends the wait.
    worker.addListener (this);

    // A try may end without the hold when an exit signal came before it (or
    // the message loop took no message): look again until held or told to exit.
    bool held = false;
    while (! held && ! worker.threadShouldExit())
        held = lock.tryEnter();

    worker.removeListener (this);

    if (held && worker.threadShouldExit())
    {
        lock.exit();
        held = false;
    }
    return held;
}

void MessageThreadHold::giveBack()
{
    lock.exit();
}

void MessageThreadHold::exitSignalSent()
{
    lock.abort();
}
