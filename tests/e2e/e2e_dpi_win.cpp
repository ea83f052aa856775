// The driver's check of the main window on a screen of another DPI (Wine's
// LogPixels), from outside the program:
//
//   check-dpi DPI normal|admin   the window's frame, buttons and columns are the
//                                96-DPI figures scaled, and every button's caption
//                                reads back and is drawn whole
//
// A caption is drawn whole when the screen shows a clean column of the
// button's face between its frame and the text on both sides: a cut caption
// runs into the frame. -1 from runDpiCommand: not this command.
#include <windows.h>

#include <commctrl.h>

#include <string>
#include <vector>

#include "e2e_support.h"

int runDpiCommand(int argc, wchar_t **argv);

namespace {

int at(int figure, int dpi) { return MulDiv(figure, dpi, 96); }

// This thread sees the program's windows in real pixels: an unaware thread
// would be shown every rectangle of an aware window scaled back to 96 DPI.
void seeRealPixels() {
    typedef HANDLE(WINAPI * SetContext)(HANDLE);
    SetContext set = reinterpret_cast<SetContext>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
    if (set != nullptr && set((HANDLE)(INT_PTR)-4) == nullptr) // per monitor v2
        set((HANDLE)(INT_PTR)-3);                              // per monitor
}

struct ButtonSpec {
    int id;
    const wchar_t *caption;
    int width;
    bool narrowAt96; // too narrow for its caption at 96 DPI already
};

const ButtonSpec kTokenButtons[] = {
    {101, L"Login", 125, false},          {102, L"Set default user pincode", 125, true},
    {103, L"Change pincode", 125, false}, {104, L"Display objects", 125, false},
    {105, L"Delete", 125, false},         {106, L"Import Cert/PFX", 125, false},
    {107, L"Export certificate", 125, false},
};
const ButtonSpec kAdminButtons[] = {
    {201, L"Clear token", 125, false},
    {202, L"Unblock user pincode", 125, false},
    {203, L"Change SO pincode", 125, false},
    {204, L"PIN policy", 72, false},
};

// The leftmost and rightmost columns inside the frame where the screen shows
// something other than the button's face; false when there is no text at all.
bool inkColumns(HWND button, int *left, int *right, int *width) {
    RECT r;
    GetWindowRect(button, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    *width = w;
    if (w < 8 || h < 8)
        return false;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void *bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    const DWORD *pixels = static_cast<const DWORD *>(bits);
    // The face: the colour of the row just inside the top frame, in the middle.
    DWORD face = pixels[3 * w + w / 2] & 0xFFFFFF;
    auto differs = [&](DWORD p) {
        p &= 0xFFFFFF;
        for (int shift = 0; shift < 24; shift += 8) {
            int a = (int)((p >> shift) & 0xFF), b = (int)((face >> shift) & 0xFF);
            if (a - b > 40 || b - a > 40)
                return true;
        }
        return false;
    };
    *left = -1;
    *right = -1;
    for (int x = 2; x < w - 2; ++x)
        for (int y = 3; y < h - 3; ++y)
            if (differs(pixels[y * w + x])) {
                if (*left < 0)
                    *left = x;
                *right = x;
                break;
            }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return *left >= 0;
}

void checkButton(HWND window, const ButtonSpec &spec, int dpi) {
    std::string name = "button " + narrow(spec.caption) + " at " + std::to_string(dpi) + " DPI";
    HWND button = GetDlgItem(window, spec.id);
    report(button != nullptr, name + ": exists");
    if (button == nullptr)
        return;
    std::wstring text = windowText(button);
    report(text == spec.caption, name + ": its text", visible(text));
    RECT r;
    GetWindowRect(button, &r);
    report(r.right - r.left == at(spec.width, dpi) && r.bottom - r.top == at(22, dpi), name + ": its size",
           std::to_wstring(r.right - r.left) + L" x " + std::to_wstring(r.bottom - r.top));
    int left = 0, right = 0, width = 0;
    bool drawn = inkColumns(button, &left, &right, &width);
    bool whole = drawn && left > 2 && right < width - 3;
    std::wstring detail = L"text drawn from column " + std::to_wstring(left) + L" to " + std::to_wstring(right) +
                          L" of " + std::to_wstring(width);
    if (spec.narrowAt96) {
        // Left as the layout gives it: said, not counted.
        printf("# %s: %s (too narrow at 96 DPI already)\n", name.c_str(), narrow(detail).c_str());
        return;
    }
    report(whole, name + ": drawn whole", detail);
}

void checkColumns(HWND list, const std::vector<int> &widths, const std::string &name, int dpi) {
    std::wstring actual;
    bool same = true;
    for (size_t i = 0; i < widths.size(); ++i) {
        int width = (int)SendMessageW(list, LVM_GETCOLUMNWIDTH, (WPARAM)i, 0);
        actual += (i ? L" " : L"") + std::to_wstring(width);
        same = same && width == at(widths[i], dpi);
    }
    report(list != nullptr && same, name + " column widths at " + std::to_string(dpi) + " DPI", actual);
}

int cmdCheckDpi(int argc, wchar_t **argv) {
    if (argc < 4)
        return 100;
    int dpi = _wtoi(argv[2]);
    bool admin = wcscmp(argv[3], L"admin") == 0;
    seeRealPixels();
    HWND window = mainWindow();
    report(window != nullptr, "the window at " + std::to_string(dpi) + " DPI");
    if (window == nullptr)
        return failedChecks;
    RECT frame;
    GetWindowRect(window, &frame);
    int width = frame.right - frame.left, height = frame.bottom - frame.top;
    report(width == at(682, dpi) && height == at(admin ? 535 : 490, dpi), "the window is larger by dpi / 96",
           std::to_wstring(width) + L" x " + std::to_wstring(height));
    // The buttons have been drawn once the window has answered after its start.
    pumping(window, deadlineMs);
    for (const ButtonSpec &spec : kTokenButtons)
        checkButton(window, spec, dpi);
    if (admin)
        for (const ButtonSpec &spec : kAdminButtons)
            checkButton(window, spec, dpi);
    checkColumns(GetDlgItem(window, 110), {130, 130}, "slot list", dpi);
    checkColumns(GetDlgItem(window, 120), {85, 120}, "token information", dpi);
    checkColumns(GetDlgItem(window, 130), {70, 100, 70, 70, 225, 205, 85, 95}, "object list", dpi);
    return failedChecks;
}

} // namespace

int runDpiCommand(int argc, wchar_t **argv) {
    std::wstring command = argv[1];
    if (command == L"check-dpi")
        return cmdCheckDpi(argc, argv);
    return -1;
}
