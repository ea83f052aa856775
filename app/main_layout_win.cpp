#include "main_layout.h"

#include <commctrl.h>
#include <string.h>

#include "app_state.h"
#include "dpi_scale.h"
#include "resource_ids.h"
#include "ui_tables.h"

// DEFAULT_GUI_FONT is 8 points, 11 pixels at 96 DPI. The stock object is made
// once for the system's DPI; a window on a monitor of another DPI needs its own.
static const int kGuiFontHeight96 = -11;

static HFONT createTahoma(int weight, int dpi) {
    return CreateFontW(scaleForDpi(13, dpi), 0, 0, 10, weight, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEVICE_PRECIS,
                       15, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"tahoma");
}

static int systemDpi() {
    HDC screen = GetDC(nullptr);
    int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen != nullptr)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : BASE_DPI;
}

static HFONT createButtonFont(int dpi) {
    LOGFONTW font;
    memset(&font, 0, sizeof font);
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
    font.lfHeight = scaleForDpi(kGuiFontHeight96, dpi);
    font.lfWidth = 0;
    return CreateFontIndirectW(&font);
}

// The lists draw with the icon title font, which the system makes at its own
// DPI: at another DPI they get the same font scaled.
static HFONT createListFont(int dpi) {
    int system = systemDpi();
    if (dpi == system)
        return nullptr;
    LOGFONTW font;
    memset(&font, 0, sizeof font);
    if (!SystemParametersInfoW(SPI_GETICONTITLELOGFONT, sizeof font, &font, 0))
        return nullptr;
    font.lfHeight = MulDiv(font.lfHeight, dpi, system);
    font.lfWidth = 0;
    return CreateFontIndirectW(&font);
}

// A few DPIs at most in one session (one per monitor kind); should more come,
// the oldest entry's place is taken and its fonts are left to the process.
enum { kFontSets = 8 };
static struct {
    int dpi;
    MainWindowFonts fonts;
} fontSets[kFontSets];
static int fontSetsUsed = 0;

const MainWindowFonts &mainWindowFonts(int dpi) {
    for (int i = 0; i < fontSetsUsed; ++i)
        if (fontSets[i].dpi == dpi)
            return fontSets[i].fonts;
    int slot = fontSetsUsed < kFontSets ? fontSetsUsed++ : (kFontSets - 1);
    MainWindowFonts &fonts = fontSets[slot].fonts;
    fontSets[slot].dpi = dpi;
    fonts.tahomaA = createTahoma(500, dpi);
    fonts.tahomaB = createTahoma(500, dpi);
    fonts.cellEdit = createTahoma(400, dpi);
    fonts.button = dpi == BASE_DPI ? (HFONT)GetStockObject(DEFAULT_GUI_FONT) : createButtonFont(dpi);
    fonts.list = createListFont(dpi);
    return fonts;
}

typedef UINT(WINAPI *GetDpiForWindowFunction)(HWND);
typedef HRESULT(WINAPI *GetDpiForMonitorFunction)(HMONITOR, int, UINT *, UINT *);

int windowDpi(HWND window) {
    // Windows 10 1607 and later.
    static GetDpiForWindowFunction getDpiForWindow = reinterpret_cast<GetDpiForWindowFunction>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow != nullptr) {
        UINT dpi = getDpiForWindow(window);
        if (dpi != 0)
            return (int)dpi;
    }
    // Windows 8.1: the DPI of the window's monitor (MDT_EFFECTIVE_DPI, 0).
    // Loaded only there: shcore.dll is not on Windows 7.
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shcore != nullptr) {
        GetDpiForMonitorFunction getDpiForMonitor = reinterpret_cast<GetDpiForMonitorFunction>(
            reinterpret_cast<void *>(GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT x = 0, y = 0;
        bool found = getDpiForMonitor != nullptr &&
                     getDpiForMonitor(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), 0, &x, &y) == S_OK && x != 0;
        FreeLibrary(shcore);
        if (found)
            return (int)x;
    }
    // Windows 7 and 8: the system's DPI for every monitor.
    return systemDpi();
}

static int layoutDpi = BASE_DPI;

int mainLayoutDpi() { return layoutDpi; }

static void place(HWND control, int x, int y, int width, int height, int dpi) {
    if (control == nullptr)
        return;
    ScaledRect r = scaleRectForDpi(x, y, width, height, dpi);
    SetWindowPos(control, nullptr, r.x, r.y, r.width, r.height, SWP_NOZORDER | SWP_NOACTIVATE);
}

static void placeButtons(HWND window, const ButtonTableRow *table, int count, HFONT font, int dpi) {
    for (int i = 0; i < count; ++i) {
        HWND button = GetDlgItem(window, table[i].commandId);
        if (button == nullptr)
            continue;
        place(button, table[i].x, table[i].y, table[i].width, table[i].height, dpi);
        SendMessageW(button, WM_SETFONT, (WPARAM)font, FALSE);
    }
}

static void setColumnWidths(HWND list, const ColumnTableRow *columns, int count, int dpi) {
    for (int i = 0; i < count; ++i)
        SendMessageW(list, LVM_SETCOLUMNWIDTH, (WPARAM)i, MAKELPARAM(scaleForDpi(columns[i].width, dpi), 0));
}

void layoutMainControls(HWND window, int dpi) {
    layoutDpi = dpi;
    const MainWindowFonts &fonts = mainWindowFonts(dpi);
    for (const ControlPlaceRow &row : mainControlPlaces)
        place(GetDlgItem(window, row.id), row.x, row.y, row.width, row.height, dpi);
    placeButtons(window, tokenButtonTable, TOKEN_BUTTON_COUNT, fonts.button, dpi);
    placeButtons(window, adminButtonTable, ADMIN_BUTTON_COUNT, fonts.button, dpi);
    placeButtons(window, &pinPolicyButtonRow, 1, fonts.button, dpi);

    // A null font gives a list its own font back (a window come back to the
    // system's DPI).
    SendMessageW(AppState.slotListView, WM_SETFONT, (WPARAM)fonts.list, FALSE);
    SendMessageW(AppState.objectListView, WM_SETFONT, (WPARAM)fonts.list, FALSE);
    SendMessageW(AppState.tokenInfoListView, WM_SETFONT, (WPARAM)fonts.tahomaA, FALSE);
    const int groups[] = {IDC_TOKEN_GROUP, IDC_OBJECT_GROUP, IDC_ADMIN_GROUP};
    for (int id : groups) {
        HWND group = GetDlgItem(window, id);
        if (group != nullptr)
            SendMessageW(group, WM_SETFONT, (WPARAM)fonts.tahomaB, FALSE);
    }
    setColumnWidths(AppState.slotListView, slotColumnTable, SLOT_COLUMN_COUNT, dpi);
    setColumnWidths(AppState.tokenInfoListView, tokenInfoColumnTable, TOKEN_INFO_COLUMN_COUNT, dpi);
    setColumnWidths(AppState.objectListView, objectColumnTable, OBJECT_COLUMN_COUNT, dpi);
    // An open serial edit box belongs to the old layout.
    HWND cellEdit = GetDlgItem(AppState.tokenInfoListView, IDC_CELL_EDIT);
    if (cellEdit != nullptr)
        DestroyWindow(cellEdit);
    InvalidateRect(window, nullptr, TRUE);
}

void scaleNewMainWindow(HWND window) {
    layoutDpi = BASE_DPI;
    int dpi = windowDpi(window);
    if (dpi == BASE_DPI)
        return;
    // The frame's 96-DPI position and size, as the window was created.
    RECT frame;
    GetWindowRect(window, &frame);
    ScaledRect r = scaleRectForDpi(frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, dpi);
    SetWindowPos(window, nullptr, r.x, r.y, r.width, r.height, SWP_NOZORDER | SWP_NOACTIVATE);
    layoutMainControls(window, dpi);
}

void onMainWindowDpiChanged(HWND window, int dpi, const RECT *suggested) {
    if (suggested != nullptr)
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    layoutMainControls(window, dpi);
}
