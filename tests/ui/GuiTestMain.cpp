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
    // Every panel keeps a log of its update; none may land in the home folder
    // of whoever runs the tests.
    char stateHome[] = "/tmp/veltaro-gui-tests-XXXXXX";
    if (mkdtemp (stateHome) == nullptr)
        return 1;
    setenv ("XDG_STATE_HOME", stateHome, 1);
    const juce::ScopedJuceInitialiser_GUI gui;
    const int result = RUN_ALL_TESTS();
    juce::File (stateHome).deleteRecursively();
    return result;
}
