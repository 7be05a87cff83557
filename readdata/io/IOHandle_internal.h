#pragma once

// Shared by the handles that sit on a file descriptor (POSIX and mmap).

#include <fcntl.h>

// Opens path for a handle mode: 'w' creates or truncates, 'q' opens only to
// query, without blocking; anything else reads. The descriptor, or -1 with
// errno set.
inline int openForMode(const char* path, const char* mode)
{
    int flags = O_RDONLY;
    if (mode[0] == 'w')
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (mode[0] == 'q')
        flags = O_RDONLY | O_NONBLOCK;
    return ::open(path, flags | O_CLOEXEC, 0666);
}
