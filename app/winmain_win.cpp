// Entry point of QuenvarTokenManager.exe.
#include <windows.h>

#include "main_window.h"
#include "startup.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int showCommand) {
    HWND window = nullptr;
    int code = startUp(instance, commandLine, showCommand, &window);
    if (code != 0)
        return code;
    // The loop that lets the window be used from the keyboard.
    return runKeyboardMessageLoop(window);
}
