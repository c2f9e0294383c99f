#pragma once

// Standard input, output and error made to exist before anything else is
// opened. A program started with one of them closed (`<&-`, `>&-`, a careless
// service) would otherwise hand that number to the next thing it opens (a
// pipe, the log, a device), and then read its own bytes as the owner's
// answer or write the owner's texts into it. Each closed one is opened on the
// null device: reads end at once, writes vanish.
// Thread: the program's main thread, first thing in main, before any other.
class StandardDescriptors
{
public:
    static void openClosedOnNull();
};
