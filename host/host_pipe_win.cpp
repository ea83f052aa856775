/*
 * Moves a whole buffer through one pipe handle by looping ReadFile or WriteFile, capping each call
 * at kChunk so that the DWORD count cannot truncate a larger length.
 */
#include "host_pipe_win.h"

// A frame may be longer than one ReadFile or WriteFile takes.
static const size_t kChunk = 0x10000000;

bool readPipe(HANDLE pipe, void *buffer, size_t length) {
    char *at = (char *)buffer;
    while (length > 0) {
        DWORD got = 0;
        // A zero-byte transfer is taken as the pipe's end, so the loop cannot spin.
        if (!ReadFile(pipe, at, (DWORD)(length > kChunk ? kChunk : length), &got, nullptr) || got == 0)
            return false;
        at += got;
        length -= got;
    }
    return true;
}

bool writePipe(HANDLE pipe, const void *buffer, size_t length) {
    const char *at = (const char *)buffer;
    while (length > 0) {
        DWORD put = 0;
        if (!WriteFile(pipe, at, (DWORD)(length > kChunk ? kChunk : length), &put, nullptr) || put == 0)
            return false;
        at += put;
        length -= put;
    }
    return true;
}
