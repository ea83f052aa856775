// Whole reads and writes on one end of the channel's pipes, for the program
// and the host alike.
#ifndef QUENVAR_HOST_PIPE_WIN_H
#define QUENVAR_HOST_PIPE_WIN_H

#include <windows.h>

#include <stddef.h>

// Exactly length bytes; false when the pipe ended first.
bool readPipe(HANDLE pipe, void *buffer, size_t length);
// All of it; false when the pipe ended first.
bool writePipe(HANDLE pipe, const void *buffer, size_t length);

#endif
