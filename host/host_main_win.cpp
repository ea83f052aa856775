// QuenvarModuleHost.exe: loads the token module in a process of its own and
// serves the program's calls over the channel the program made for it (two
// anonymous pipes whose ends only this process inherited). A module that
// hangs or crashes takes only this process with it.
#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

#include "host_loop.h"
#include "host_pipe_win.h"
#include "module_load.h"

static bool readAll(void *context, void *buffer, size_t length) {
    return readPipe(((HANDLE *)context)[0], buffer, length);
}

static bool writeAll(void *context, const void *buffer, size_t length) {
    return writePipe(((HANDLE *)context)[1], buffer, length);
}

// A module that crashes ends this process at once, quietly: no debugger and
// no error box; the program sees its channel end and starts a new host.
static LONG WINAPI endOnCrash(EXCEPTION_POINTERS *) {
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// The number after `name` on the command line, or 0.
static unsigned long long argumentAfter(const wchar_t *commandLine, const wchar_t *name, int index) {
    const wchar_t *at = wcsstr(commandLine, name);
    if (at == nullptr)
        return 0;
    at += wcslen(name);
    for (int i = 0; i <= index; ++i) {
        while (*at == L' ')
            ++at;
        wchar_t *end = nullptr;
        unsigned long long value = wcstoull(at, &end, 10);
        if (end == at)
            return 0;
        if (i == index)
            return value;
        at = end;
    }
    return 0;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endOnCrash);
    const wchar_t *commandLine = GetCommandLineW();
    HANDLE pipes[2] = {(HANDLE)(ULONG_PTR)argumentAfter(commandLine, L"--channel", 0),
                       (HANDLE)(ULONG_PTR)argumentAfter(commandLine, L"--channel", 1)};
    // Started by hand, or with handles that are no pipes: nothing to serve.
    if (pipes[0] == nullptr || pipes[1] == nullptr || GetFileType(pipes[0]) != FILE_TYPE_PIPE ||
        GetFileType(pipes[1]) != FILE_TYPE_PIPE)
        return 2;

    HostModule module = {};
    HMODULE library = nullptr;
    module.loadFailure = (unsigned)loadModuleLibrary("Quenvar11.dll", &library, &module.functions);
    if (module.loadFailure == 0)
        module.policyEntries = vendorEntryCallable(module.functions, &module.functions->C_GetPinPolicy) &&
                               vendorEntryCallable(module.functions, &module.functions->C_SetPinPolicy);
    HostStreams streams = {readAll, writeAll, pipes};
    int result = runHostLoop(&module, &streams);
    // The program closed its end: it has ended or no longer needs the module.
    // Calls still inside the module (a blocked slot event wait) end with us.
    ExitProcess((UINT)result);
}
