#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

// The test process's main thread is the message thread, as in the program.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    const juce::ScopedJuceInitialiser_GUI gui;
    return RUN_ALL_TESTS();
}
