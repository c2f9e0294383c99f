/*
 * Loops over write, moving past the bytes already taken until none are left.
 */
#include "WholeWrite.h"

#include <juce_core/system/juce_TargetPlatform.h>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <unistd.h>

bool WholeWrite::to (int fd, const char* data, size_t size)
{
    size_t written = 0;
    while (written < size)
    {
        const ssize_t n = ::write (fd, data + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since trying again could loop forever.
        if (n <= 0)
            return false;
        written += size_t (n);
    }
    return true;
}
#endif
