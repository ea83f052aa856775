// Entry point of QuenvarTokenManager.exe.
#include <windows.h>

#include "main_window.h"
#include "startup.h"
#include "token_module.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int showCommand) {
    HWND window = nullptr;
    int code = startUp(instance, commandLine, showCommand, &window);
    if (code != 0)
        return code;
    // The loop that lets the window be used from the keyboard.
    code = runKeyboardMessageLoop(window);
    stopTokenModule();
    return code;
}
