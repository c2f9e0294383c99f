// JUCE's core for wasm declares File::getSpecialLocation but leaves it to the
// platform: a page has no home folder, no application data and no temporary
// folder on a disk. Every location is the module's own empty root; nothing
// here writes there (the log is kept in the page).

#include <juce_core/juce_core.h>

juce::File juce::File::getSpecialLocation (const SpecialLocationType)
{
    return juce::File ("/");
}
