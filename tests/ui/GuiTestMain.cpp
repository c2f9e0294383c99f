#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>

// The test process's main thread is the message thread, as in the program.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    // The panel renders into images and needs no screen; an X server that
    // happens to be named in the environment (or goes away mid-run) must not
    // decide the outcome. Without a name the framework would try display :0,
    // so it is given one that no server has.
    setenv ("DISPLAY", ":65535", 1);
    const juce::ScopedJuceInitialiser_GUI gui;
    return RUN_ALL_TESTS();
}
