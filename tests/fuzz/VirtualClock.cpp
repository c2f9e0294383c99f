/*
 * Adds each wait to the stored time and flags negative ones.
 */
#include "VirtualClock.h"

void VirtualClock::sleepMs (int milliseconds)
{
    if (milliseconds < 0)
        sawNegativeSleep = true;
    else
        now += milliseconds;
}
