#pragma once

#include <cstddef>

// Writing every byte of a buffer to a file descriptor, however many calls it
// takes: the log file and the terminal both need it, and a short write or a
// signal between two calls must not lose the rest.
// Thread: any.
class WholeWrite
{
public:
    // True once every byte is written; false at the first call that writes
    // nothing or fails (a full disk, a file-size limit, a reader gone). A call
    // cut short by a signal is made again. Not on Windows.
    static bool to (int fd, const char* data, size_t size);
};
