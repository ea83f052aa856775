/*
 * Runs start-up in a fixed order, then the message loop. The window class is registered,
 * administrator mode is read, the token module is started and its slots are counted and listed.
 * Then the main window is created, shown, given one row per slot, scanned and watched. Each
 * failing step shows a message box and returns its own exit code, which quenvarMain passes on
 * instead of entering the loop.
 */
#include "startup.h"

#include <commctrl.h>
#include <string.h>

#include "app_state.h"
#include "window_thread.h"
#include "panel_rules.h"
#include "command_line.h"
#include "main_window.h"
#include "resource_ids.h"
#include "seams.h"
#include "slot_watcher.h"
#include "token_module.h"
#include "token_panel.h"

static const wchar_t kClassName[] = L"Window Class";

void prepareWindowing(HINSTANCE instance) {
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_COOL_CLASSES;
    InitCommonControlsEx(&controls);

    WNDCLASSEXW windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = mainWindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP_ICON));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = (HBRUSH)(INT_PTR)5; // COLOR_MENU
    windowClass.lpszClassName = kClassName;
    windowClass.hIconSm = (HICON)LoadImageW(instance, MAKEINTRESOURCEW(IDI_APP_ICON), IMAGE_ICON, 16, 16,
                                            LR_DEFAULTCOLOR);
    // A failed registration is only reported and start-up goes on; creating the window from this
    // class fails later.
    if (RegisterClassExW(&windowClass) == 0)
        showMessageBox(nullptr, L"Window class creation failed\r\n", L"Window Class Failed",
                       MB_OK | MB_ICONERROR);
}

static void insertSlotRows(CK_ULONG rows) {
    for (CK_ULONG i = 0; i < rows; ++i) {
        LVITEMW item;
        memset(&item, 0, sizeof item);
        item.mask = LVIF_TEXT;
        item.iItem = (int)i;
        item.pszText = const_cast<wchar_t *>(L" ");
        SendMessageW(AppState.slotListView, LVM_INSERTITEMW, 0, (LPARAM)&item);
        LVITEMW status;
        memset(&status, 0, sizeof status);
        status.iSubItem = 1;
        status.pszText = const_cast<wchar_t *>(L"");
        SendMessageW(AppState.slotListView, LVM_SETITEMTEXTW, (WPARAM)i, (LPARAM)&status);
    }
}

int startWithModule(HINSTANCE instance, int showCommand, HWND *window) {
    CK_FUNCTION_LIST *p11 = AppState.functionList;
    // With a null list the call only stores the number of all slots, with or without a token, in
    // AppState.slotCount; that count sizes the slot rows.
    if (p11->C_GetSlotList(CK_FALSE, nullptr, &AppState.slotCount) != CKR_OK) {
        showMessageBox(nullptr, L"Error in commmunicating with quenvar slots\r\n", L"PKCS#11 loading Failed",
                       MB_OK | MB_ICONERROR);
        return EXIT_SLOTS_NOT_COUNTED;
    }
    // The list holds at most 64 slots; a failed listing (more tokens than that,
    // or any error) leaves no trustworthy entries, so the scan gets none.
    CK_ULONG present = slotRowCount(AppState.slotCount);
    // This call lists only slots holding a token: present goes in as the room given and comes back
    // as the number written, so 3 tokens in 5 slots gives 3.
    if (p11->C_GetSlotList(CK_TRUE, AppState.slotList, &present) != CKR_OK || present > MAX_SLOTS)
        present = 0;

    const wchar_t *title = AppState.adminMode ? L"Quenvar Token Manager Admin v0.105 z950627_1"
                                              : L"Quenvar Token Manager v0.105 z950627_1";
    // Created at its 96-DPI frame; WM_CREATE builds the controls, reading AppState.adminMode, and
    // rescales them to the monitor's DPI.
    HWND main = CreateWindowExW(0, kClassName, title, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 400, 200, 682,
                                mainWindowHeight(AppState.adminMode != 0), nullptr, nullptr, instance, nullptr);
    if (main == nullptr) {
        showMessageBox(nullptr, L"Window creation failed\r\n", L"Window Creation Failed", MB_OK | MB_ICONERROR);
        return EXIT_NO_WINDOW;
    }
    initWindowThread(main);
    ShowWindow(main, showCommand);
    pausePanelPainting();
    // Every counted slot gets a row even when no token list was obtained; the texts start as
    // placeholders.
    insertSlotRows(slotRowCount(AppState.slotCount));
    // Only slots with a token are scanned, and none when present is 0.
    if (present > 0)
        initialScan(present);
    resumePanelPainting();
    // The watcher starts from the same list, possibly empty, once painting has resumed.
    startSlotWatcher(AppState.slotList, present);
    if (window != nullptr)
        *window = main;
    return 0;
}

int startUp(HINSTANCE instance, const char *commandLine, int showCommand, HWND *window) {
    prepareWindowing(instance);
    // Set before startWithModule, since the window's height and its admin buttons depend on it.
    AppState.adminMode = isAdminCommandLine(commandLine) ? 1 : 0;
    if (startTokenModule() != 0) {
        showMessageBox(nullptr, L"Error in loading Quenvar module\r\n", L"PKCS#11 loading Failed",
                       MB_OK | MB_ICONERROR);
        return EXIT_MODULE_NOT_LOADED;
    }
    return startWithModule(instance, showCommand, window);
}

int runMessageLoop() {
    MSG message;
    // Stops on WM_QUIT (0) and also on an error (-1).
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return (int)message.wParam;
}

int quenvarMain(HINSTANCE instance, const char *commandLine, int showCommand) {
    HWND window = nullptr;
    int code = startUp(instance, commandLine, showCommand, &window);
    if (code != 0)
        return code;
    return runMessageLoop();
}
