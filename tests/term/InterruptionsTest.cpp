// The terminal mode's waits between turns: a signal that is not an
// interruption (one whose handler does nothing, installed without
// SA_RESTART) does not end a wait before its time.

#include "Interruptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace
{
extern "C" void ignoreSignal (int) {}

// Sends SIGUSR1 to the calling thread every few milliseconds while it exists.
class SignalRain
{
public:
    SignalRain()
    {
        struct sigaction action {};
        action.sa_handler = ignoreSignal;
        sigemptyset (&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction (SIGUSR1, &action, &previous);
        const pthread_t target = ::pthread_self();
        sender = std::thread ([this, target] {
            while (! done)
            {
                ::pthread_kill (target, SIGUSR1);
                ++sent;
                std::this_thread::sleep_for (std::chrono::milliseconds (3));
            }
        });
    }
    ~SignalRain()
    {
        done = true;
        sender.join();
        ::sigaction (SIGUSR1, &previous, nullptr);
    }

    std::atomic<int> sent { 0 };

private:
    struct sigaction previous {};
    std::atomic<bool> done { false };
    std::thread sender;
};
} // namespace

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
