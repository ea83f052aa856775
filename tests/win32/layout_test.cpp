// The main window read back from the live window: class, frame, and every
// control with its id, place, style, text, columns and font, in window order;
// at 96 DPI as the tables give it, and at 144 and 192 DPI (the window told of
// its new DPI as the platform tells it) every figure scaled by dpi / 96.
#include <windows.h>

#include <commctrl.h>

#include "app_fixture.h"
#include "ui_tables.h"

namespace {

// This is a control as the tables give it at 96 DPI, placed in the client coordinates of the main
// window.
struct ControlSpec {
    const wchar_t *className;
    const wchar_t *text;
    int id;
    int x, y, width, height;
    DWORD style;
};

const DWORD kButton = 0x50010000 | WS_DISABLED; // push buttons, created disabled

// In window order, which is the order Tab goes through them: the slot list,
// the token buttons, then the object list. The two lists are tab stops; the
// group boxes are not.
const ControlSpec kCommonControls[] = {
    {L"SysListView32", L"", 110, 20, 32, 260, 105, 0x5081020D},
    {L"SysListView32", L"", 120, 300, 32, 210, 105, 0x50804201},
    {L"Button", L"Token Management && Authentication ", 140, 15, 15, 643, 130, 0x50020007},
    {L"Button", L"Login", 101, 529, 32, 125, 22, kButton},
    {L"Button", L"Set default user pincode", 102, 529, 75, 125, 22, kButton},
    {L"Button", L"Change pincode", 103, 529, 117, 125, 22, kButton},
    {L"Button", L"Display objects", 104, 20, 165, 125, 22, kButton},
    {L"Button", L"Delete", 105, 190, 165, 125, 22, kButton},
    {L"Button", L"Import Cert/PFX", 106, 360, 165, 125, 22, kButton},
    {L"Button", L"Export certificate", 107, 530, 165, 125, 22, kButton},
    {L"SysListView32", L"", 130, 20, 200, 633, 240, 0x50810201 | WS_DISABLED},
    {L"Button", L"Object management", 150, 15, 150, 643, 300, 0x50020007},
};

// These controls appear only in admin mode and come after the common ones in window order.
const ControlSpec kAdminControls[] = {
    {L"Button", L"Clear token", 201, 100, 465, 125, 22, kButton},
    {L"Button", L"Unblock user pincode", 202, 270, 465, 125, 22, kButton},
    {L"Button", L"Change SO pincode", 203, 440, 465, 125, 22, kButton},
    {L"Button", L"PIN policy", 204, 580, 465, 72, 22, kButton},
    {L"Button", L"Admin tools", 160, 15, 450, 643, 45, 0x50020007},
};

struct ColumnSpec {
    const wchar_t *caption;
    int width;
    int format;
};

// This is a column as the list view reports it, checked against a ColumnSpec.
struct ActualColumn {
    std::wstring caption;
    int width;
    int format;
};

// Columns are read by index until LVM_GETCOLUMNW fails. Captions are cut to 63 characters, and
// only the justification bits of the format are kept.
std::vector<ActualColumn> columnsOf(HWND list) {
    std::vector<ActualColumn> columns;
    for (int i = 0;; ++i) {
        wchar_t text[64];
        LVCOLUMNW column = {};
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
        column.pszText = text;
        column.cchTextMax = 64;
        if (!SendMessageW(list, LVM_GETCOLUMNW, (WPARAM)i, (LPARAM)&column))
            break;
        columns.push_back({text, column.cx, column.fmt & LVCFMT_JUSTIFYMASK});
    }
    return columns;
}

void expectColumns(HWND list, const std::vector<ColumnSpec> &expected) {
    auto actual = columnsOf(list);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].caption, expected[i].caption) << i;
        EXPECT_EQ(actual[i].width, expected[i].width) << i;
        // The first column of a list view is always left-aligned by the platform.
        if (i > 0) {
            EXPECT_EQ(actual[i].format, expected[i].format) << i;
        }
    }
}

// Every field of the control's font is checked. The height is scaled from 13, so 192 DPI expects
// 26.
void expectTahoma(HWND control, LONG weight, int dpi) {
    HFONT font = (HFONT)SendMessageW(control, WM_GETFONT, 0, 0);
    ASSERT_NE(font, nullptr);
    LOGFONTW f = {};
    ASSERT_NE(GetObjectW(font, sizeof f, &f), 0);
    EXPECT_STREQ(f.lfFaceName, L"tahoma");
    EXPECT_EQ(f.lfHeight, MulDiv(13, dpi, 96));
    EXPECT_EQ(f.lfWidth, 0);
    EXPECT_EQ(f.lfEscapement, 0);
    EXPECT_EQ(f.lfOrientation, 10);
    EXPECT_EQ(f.lfWeight, weight);
    EXPECT_EQ(f.lfItalic, 0);
    EXPECT_EQ(f.lfUnderline, 0);
    EXPECT_EQ(f.lfStrikeOut, 0);
    EXPECT_EQ(f.lfCharSet, ANSI_CHARSET);
    EXPECT_EQ(f.lfOutPrecision, OUT_DEVICE_PRECIS);
    EXPECT_EQ(f.lfClipPrecision, 15);
    EXPECT_EQ(f.lfQuality, ANTIALIASED_QUALITY);
}

// The buttons: the stock DEFAULT_GUI_FONT itself at 96 DPI, elsewhere the
// same face at its 96-DPI height (-11) scaled.
void expectButtonFont(HWND button, int dpi) {
    // At 96 DPI the handle must be the stock object itself; any other font fails even if its
    // fields match.
    HFONT font = (HFONT)SendMessageW(button, WM_GETFONT, 0, 0);
    if (dpi == 96) {
        EXPECT_EQ((HGDIOBJ)font, GetStockObject(DEFAULT_GUI_FONT));
        return;
    }
    LOGFONTW stock = {}, f = {};
    ASSERT_NE(GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof stock, &stock), 0);
    ASSERT_NE(GetObjectW(font, sizeof f, &f), 0);
    EXPECT_STREQ(f.lfFaceName, stock.lfFaceName);
    EXPECT_EQ(stock.lfHeight, -11) << "DEFAULT_GUI_FONT at 96 DPI";
    // At 192 DPI this expects -22.
    EXPECT_EQ(f.lfHeight, MulDiv(-11, dpi, 96));
}

// A figure of the tables at this DPI, as the platform scales it.
int at(int figure, int dpi) { return MulDiv(figure, dpi, 96); }

// The window told that its monitor has this DPI, with the frame the platform
// suggests: the 96-DPI frame scaled.
void moveToDpi(HWND window, int dpi, bool admin) {
    // At 96 DPI nothing is sent, since the window is built at that DPI.
    if (dpi == 96)
        return;
    // The suggested frame is 400 by 200 with a size of 682 by 490, or 535 in admin mode, all
    // scaled. At 144 DPI that is 600, 300, 1623, 1035. The frame checks below expect the window to
    // take exactly this rectangle.
    RECT suggested = {at(400, dpi), at(200, dpi), at(400 + 682, dpi), at(200 + (admin ? 535 : 490), dpi)};
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), (LPARAM)&suggested);
}

// The parameters are the admin mode and the DPI.
class LayoutTest : public AppTest, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(LayoutTest, WindowAndControlsAsBuilt) {
    bool admin = std::get<0>(GetParam());
    int dpi = std::get<1>(GetParam());
    makeStore(1, {});
    startApp(admin);
    moveToDpi(mainWindow, dpi, admin);

    EXPECT_EQ(windowText(mainWindow), admin ? L"Quenvar Token Manager Admin v0.105 z950627_1"
                                            : L"Quenvar Token Manager v0.105 z950627_1");
    RECT frame;
    GetWindowRect(mainWindow, &frame);
    EXPECT_EQ(frame.left, at(400, dpi));
    EXPECT_EQ(frame.top, at(200, dpi));
    EXPECT_EQ(frame.right - frame.left, at(682, dpi));
    EXPECT_EQ(frame.bottom - frame.top, at(admin ? 535 : 490, dpi));
    DWORD style = (DWORD)GetWindowLongW(mainWindow, GWL_STYLE);
    EXPECT_EQ(style & 0x00CF0000, 0x00CA0000u) << std::hex << style << ": caption, system menu, minimise box only";
    // Apart from WS_EX_WINDOWEDGE, no extended style may be set.
    EXPECT_EQ(GetWindowLongW(mainWindow, GWL_EXSTYLE) & ~(WS_EX_WINDOWEDGE), 0);

    wchar_t className[64];
    GetClassNameW(mainWindow, className, 64);
    EXPECT_STREQ(className, L"Window Class");
    EXPECT_EQ(GetClassLongW(mainWindow, GCL_STYLE), (DWORD)(CS_HREDRAW | CS_VREDRAW));
    EXPECT_EQ(GetClassLongPtrW(mainWindow, GCLP_HBRBACKGROUND), (ULONG_PTR)5);
    EXPECT_EQ((HCURSOR)GetClassLongPtrW(mainWindow, GCLP_HCURSOR), LoadCursorW(nullptr, IDC_ARROW));
    EXPECT_NE(GetClassLongPtrW(mainWindow, GCLP_HICON), 0u);
    // The small icon must be 16 by 16. GetIconInfo hands back bitmaps that the caller has to
    // delete, which is why both are deleted afterwards.
    HICON small = (HICON)GetClassLongPtrW(mainWindow, GCLP_HICONSM);
    ASSERT_NE(small, nullptr);
    ICONINFO icon = {};
    ASSERT_TRUE(GetIconInfo(small, &icon));
    BITMAP bitmap = {};
    GetObjectW(icon.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, 16);
    EXPECT_EQ(bitmap.bmHeight, 16);
    DeleteObject(icon.hbmColor);
    DeleteObject(icon.hbmMask);

    // The expected children are the common controls, followed by the admin controls in admin mode.
    std::vector<ControlSpec> expected(std::begin(kCommonControls), std::end(kCommonControls));
    if (admin)
        expected.insert(expected.end(), std::begin(kAdminControls), std::end(kAdminControls));
    std::vector<HWND> children;
    // Children are walked from the first child through each next sibling, which is the window
    // order the tables list.
    for (HWND child = GetWindow(mainWindow, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    // Asserting on the count first stops the test before children is indexed out of range.
    ASSERT_EQ(children.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const ControlSpec &e = expected[i];
        HWND c = children[i];
        wchar_t name[64];
        GetClassNameW(c, name, 64);
        // Class names are compared ignoring case; on a mismatch, the message gives the length of
        // the actual name.
        EXPECT_EQ(_wcsicmp(name, e.className), 0) << i << ": " << std::wstring(name).size();
        EXPECT_EQ(windowText(c), e.text) << i;
        EXPECT_EQ(GetDlgCtrlID(c), e.id) << i;
        RECT r;
        GetWindowRect(c, &r);
        // The screen rectangle's two corners are mapped into the main window's client coordinates,
        // to match the tables.
        MapWindowPoints(nullptr, mainWindow, (POINT *)&r, 2);
        EXPECT_EQ(r.left, at(e.x, dpi)) << "control " << e.id;
        EXPECT_EQ(r.top, at(e.y, dpi)) << "control " << e.id;
        EXPECT_EQ(r.right - r.left, at(e.width, dpi)) << "control " << e.id;
        EXPECT_EQ(r.bottom - r.top, at(e.height, dpi)) << "control " << e.id;
        // The lists add scroll bars themselves when their columns are wider than they are.
        DWORD style = (DWORD)GetWindowLongW(c, GWL_STYLE) & ~(DWORD)(WS_HSCROLL | WS_VSCROLL);
        EXPECT_EQ(style, e.style) << "control " << e.id << std::hex << " style " << style;
    }

    EXPECT_EQ(SendMessageW(AppState.slotListView, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), 0x80020);
    EXPECT_EQ(SendMessageW(AppState.tokenInfoListView, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), 0x20);
    EXPECT_EQ(SendMessageW(AppState.objectListView, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), 0x80020);
    expectColumns(AppState.slotListView,
                  {{L"Token Name", at(130, dpi), LVCFMT_CENTER}, {L"Login status", at(130, dpi), LVCFMT_CENTER}});
    // Both token info columns are captioned "Field", as the tables give them.
    expectColumns(AppState.tokenInfoListView,
                  {{L"Field", at(85, dpi), LVCFMT_LEFT}, {L"Field", at(120, dpi), LVCFMT_LEFT}});
    expectColumns(AppState.objectListView,
                  {{L"Handle", at(70, dpi), LVCFMT_CENTER},
                   {L"Type", at(100, dpi), LVCFMT_CENTER},
                   {L"Private", at(70, dpi), LVCFMT_CENTER},
                   {L"Modifiable", at(70, dpi), LVCFMT_CENTER},
                   {L"Label", at(225, dpi), LVCFMT_CENTER},
                   {L"ID", at(205, dpi), LVCFMT_CENTER},
                   {L"Extractable", at(85, dpi), LVCFMT_CENTER},
                   {L"Key length", at(95, dpi), LVCFMT_CENTER}});

    expectTahoma(AppState.tokenInfoListView, 500, dpi);
    expectTahoma(GetDlgItem(mainWindow, 140), 500, dpi);
    expectTahoma(GetDlgItem(mainWindow, 150), 500, dpi);
    if (admin) {
        expectTahoma(GetDlgItem(mainWindow, 160), 500, dpi);
    } else {
        // In normal mode there is no admin group box at all.
        EXPECT_EQ(GetDlgItem(mainWindow, 160), nullptr);
    }
    // Token buttons are always checked. Admin buttons are checked only in admin mode, and in
    // normal mode each admin slot must be null.
    std::vector<HWND> buttons(std::begin(AppState.tokenButtons), std::end(AppState.tokenButtons));
    for (int i = 0; i < ADMIN_BUTTON_SLOTS; ++i) {
        if (admin) {
            buttons.push_back(AppState.adminButtons[i]);
        } else {
            EXPECT_EQ(AppState.adminButtons[i], nullptr);
        }
    }
    for (HWND button : buttons)
        expectButtonFont(button, dpi);
}

// This gives case names such as "Normal96" and "Admin192".
std::string dpiCaseName(const ::testing::TestParamInfo<std::tuple<bool, int>> &info) {
    return std::string(std::get<0>(info.param) ? "Admin" : "Normal") + std::to_string(std::get<1>(info.param));
}

// Two modes times three DPI values make six cases.
INSTANTIATE_TEST_SUITE_P(Modes, LayoutTest, ::testing::Combine(::testing::Values(false, true), ::testing::Values(96, 144, 192)),
                         dpiCaseName);

} // namespace
