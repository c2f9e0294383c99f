#include "StandardDescriptors.h"

#include <juce_core/system/juce_TargetPlatform.h>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <fcntl.h>
 #include <unistd.h>
#endif

void StandardDescriptors::openClosedOnNull()
{
#if ! JUCE_WINDOWS
    for (int fd = 0; fd <= 2; ++fd)
    {
        if (::fcntl (fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is taken: the one just found closed, since
        // the lower ones are open by now.
        const int opened = ::open ("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd)
            ::close (opened);
    }
#endif
    // Windows: the console program makes no descriptors of its own (its
    // interruptions are events), and a handle that is missing fails its
    // reads and writes, which end the question and drop the text.
}
