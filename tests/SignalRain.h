#pragma once

// A rain of signals that are not interruptions, for tests of waits that must
// last their whole time: a handler that does nothing, installed without
// SA_RESTART (so that sleeps and waits the signal meets return EINTR), and
// SIGUSR1 sent to the thread that made it every few milliseconds, from a
// thread of its own, while it exists.

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

extern "C" inline void signalRainIgnores (int) {}

class SignalRain
{
public:
    SignalRain()
    {
        struct sigaction action {};
        action.sa_handler = signalRainIgnores;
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
