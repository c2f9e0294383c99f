// The terminal mode's waits between turns: a signal that is not an
// interruption (one whose handler does nothing, installed without
// SA_RESTART) does not end a wait before its time.

#include "Interruptions.h"
#include "SignalRain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>


TEST (Interruptions, AWaitThatOtherSignalsInterruptLastsItsWholeTime)
{
    int quiet[2];
    ASSERT_EQ (::pipe (quiet), 0);
    Interruptions interruptions;
    SignalRain rain;
    // For the next turn alone, and for input that does not come.
    for (const int fd : { -1, quiet[0] })
        for (const int milliseconds : { 1, 20, 150 })
        {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ (interruptions.wait (fd, milliseconds), Interruptions::Wait::timedOut);
            const auto waited = std::chrono::steady_clock::now() - start;
            EXPECT_GE (waited, std::chrono::milliseconds (milliseconds)) << "fd " << fd << ", " << milliseconds << " ms";
        }
    EXPECT_GT (rain.sent.load(), 20) << "too few signals came to tell";
    EXPECT_FALSE (interruptions.happened());
    ::close (quiet[0]);
    ::close (quiet[1]);
}
