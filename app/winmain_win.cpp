// Entry point of QuenvarTokenManager.exe.
#include <windows.h>

#include "startup.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int showCommand) {
    return quenvarMain(instance, commandLine, showCommand);
}
