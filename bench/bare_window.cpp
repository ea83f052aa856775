// The yardstick of bench/startup.sh: the least a Win32 program does before its
// window answers messages. It registers a class of the program's name (so the
// e2e driver's `measure` finds it the same way), opens one window of the
// program's size and style, and runs its message loop. Nothing else.
#include <windows.h>

static LRESULT CALLBACK bareWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = bareWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = (HBRUSH)(INT_PTR)5; // COLOR_MENU
    windowClass.lpszClassName = L"Window Class";
    if (RegisterClassExW(&windowClass) == 0)
        return 1;
    HWND window = CreateWindowExW(0, L"Window Class", L"Bare window", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 400,
                                  200, 682, 490, nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
        return 2;
    ShowWindow(window, showCommand);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return (int)message.wParam;
}
