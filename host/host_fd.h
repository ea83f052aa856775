// Whole reads and writes on POSIX file descriptors: the native benchmark and
// tests run the host's loop over pipes with these.
#ifndef QUENVAR_HOST_FD_H
#define QUENVAR_HOST_FD_H

#include <stddef.h>
#include <unistd.h>

// False at the end of the stream or on an error before `length` bytes came.
inline bool readWholeFd(int fd, void *buffer, size_t length) {
    char *at = (char *)buffer;
    while (length > 0) {
        ssize_t got = read(fd, at, length);
        if (got <= 0)
            return false;
        at += got;
        length -= (size_t)got;
    }
    return true;
}

inline bool writeWholeFd(int fd, const void *buffer, size_t length) {
    const char *at = (const char *)buffer;
    while (length > 0) {
        ssize_t put = write(fd, at, length);
        if (put <= 0)
            return false;
        at += put;
        length -= (size_t)put;
    }
    return true;
}

#endif
