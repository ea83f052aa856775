// Behaviour of the main window: label edits, the serial-number edit box, the
// wait cursor.
#include <windows.h>

#include <commctrl.h>

#include "app_fixture.h"
#include "resource_ids.h"

namespace {

// The tests cover the token information list's cell edit box, label editing and the wait cursor.
class WindowTest : public AppTest {
  protected:
    // A double-click on a cell of the token information list, as the mouse makes it.
    void doubleClickInfoCell(int row, int column) {
        // LVM_GETSUBITEMRECT reads the subitem index from top and the part wanted from left, then
        // overwrites the rectangle with the cell's bounds.
        RECT cell;
        cell.top = column;
        cell.left = LVIR_LABEL;
        ASSERT_TRUE(SendMessageW(AppState.tokenInfoListView, LVM_GETSUBITEMRECT, (WPARAM)row, (LPARAM)&cell));
        // The clicks land at the centre of the cell, in list client coordinates.
        LPARAM point = MAKELPARAM((cell.left + cell.right) / 2, (cell.top + cell.bottom) / 2);
        HWND list = AppState.tokenInfoListView;
        // The same down, up, double-click, up sequence a real double-click produces, so the list
        // handles it as it would the mouse's.
        SendMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, point);
        SendMessageW(list, WM_LBUTTONUP, 0, point);
        SendMessageW(list, WM_LBUTTONDBLCLK, MK_LBUTTON, point);
        SendMessageW(list, WM_LBUTTONUP, 0, point);
        // A condition that never holds with a zero timeout only processes what is already queued,
        // so whatever the double-click posted has run before the checks.
        pumpUntil([] { return false; }, 0);
    }
    // The edit box is created as a child of the token information list with this id, and while
    // none is open the lookup returns null.
    static HWND cellEdit() { return GetDlgItem(AppState.tokenInfoListView, IDC_CELL_EDIT); }
};

// Both lists let an edit begin and end with Enter, but the cell keeps its text.
TEST_F(WindowTest, LabelEditsAreRejected) {
    makeStore(1, {0});
    startApp();
    struct {
        HWND list;
        std::wstring before;
    } lists[] = {{AppState.slotListView, L"Quenvar Model-R1"}, {AppState.tokenInfoListView, L"Slot ID:"}};
    for (auto &l : lists) {
        ASSERT_EQ(cellText(l.list, 0, 0), l.before);
        SetFocus(l.list);
        HWND edit = (HWND)SendMessageW(l.list, LVM_EDITLABELW, 0, 0);
        ASSERT_NE(edit, nullptr) << "the list lets the user begin an edit";
        SetWindowTextW(edit, L"Changed by hand");
        // Enter is sent both as a key press and as a character.
        SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
        SendMessageW(edit, WM_CHAR, VK_RETURN, 0);
        pumpUntil([&] { return !IsWindow(edit); }, 2000);
        EXPECT_FALSE(IsWindow(edit)) << "the edit was confirmed and ended";
        EXPECT_EQ(cellText(l.list, 0, 0), l.before);
    }
}

// The store starts with no token, so the token inserted with a 16-character serial is in slot 0.
// Its serial is row 2, column 1 of the information list.
TEST_F(WindowTest, SerialEditBoxCoversTheCellWithTheWholeSerialSelected) {
    makeStore(1, {});
    ctl(L"insert 0 --serial 0123456789ABCDEF");
    startApp();
    doubleClickInfoCell(2, 1);
    HWND edit = cellEdit();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(windowText(edit), L"0123456789ABCDEF");
    wchar_t name[16];
    GetClassNameW(edit, name, 16);
    EXPECT_EQ(_wcsicmp(name, L"Edit"), 0);
    // WS_VISIBLE is masked off so that only the creation style is compared.
    EXPECT_EQ((DWORD)GetWindowLongW(edit, GWL_STYLE) & ~(DWORD)WS_VISIBLE, 0x40000080u) << "no border";
    EXPECT_TRUE(IsWindowVisible(edit));
    // Created with WS_EX_TRANSPARENT | WS_EX_TOPMOST; a child window keeps no topmost bit.
    EXPECT_EQ((DWORD)GetWindowLongW(edit, GWL_EXSTYLE) & WS_EX_TRANSPARENT, (DWORD)WS_EX_TRANSPARENT);
    RECT cell;
    cell.top = 1;
    cell.left = LVIR_LABEL;
    SendMessageW(AppState.tokenInfoListView, LVM_GETSUBITEMRECT, 2, (LPARAM)&cell);
    RECT r;
    GetWindowRect(edit, &r);
    MapWindowPoints(nullptr, AppState.tokenInfoListView, (POINT *)&r, 2);
    EXPECT_EQ(r.left, cell.left);
    EXPECT_EQ(r.top, cell.top);
    EXPECT_EQ(r.right, cell.right);
    EXPECT_EQ(r.bottom, cell.bottom);
    EXPECT_EQ(GetFocus(), edit);
    // 99 is a sentinel: the check only passes if EM_GETSEL really writes the start.
    DWORD from = 99, to = 0;
    SendMessageW(edit, EM_GETSEL, (WPARAM)&from, (LPARAM)&to);
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(to, 16u);
    HFONT font = (HFONT)SendMessageW(edit, WM_GETFONT, 0, 0);
    LOGFONTW f = {};
    ASSERT_NE(GetObjectW(font, sizeof f, &f), 0);
    EXPECT_EQ(f.lfWeight, 400);
    EXPECT_STREQ(f.lfFaceName, L"tahoma");

    SendMessageW(edit, WM_CHAR, L'x', 0);
    EXPECT_EQ(cellText(AppState.tokenInfoListView, 2, 1), L"0123456789ABCDEF") << "typing changes nothing";

    // Moving the focus destroys the box, and no edit child stays behind.
    SetFocus(AppState.slotListView);
    EXPECT_FALSE(IsWindow(edit)) << "gone once the focus leaves it";
    EXPECT_EQ(cellEdit(), nullptr);
}

TEST_F(WindowTest, DoubleClickElsewhereOpensNothing) {
    makeStore(1, {0});
    startApp();
    // Every cell but row 2, column 1, covering both the serial's caption and the other values.
    const int cells[][2] = {{2, 0}, {0, 1}, {1, 1}, {3, 1}, {5, 1}};
    for (const auto &cell : cells) {
        doubleClickInfoCell(cell[0], cell[1]);
        EXPECT_EQ(cellEdit(), nullptr) << "row " << cell[0] << " column " << cell[1];
    }
}

// While workerBusy is set, WM_SETCURSOR on the window and its children shows the wait cursor; once
// it is cleared, the arrow comes back.
TEST_F(WindowTest, WaitCursorWhileAWorkerRuns) {
    makeStore(1, {0});
    startApp();
    HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
    HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    HWND targets[] = {mainWindow, AppState.slotListView, AppState.tokenButtons[0], AppState.objectListView};
    AppState.workerBusy = 1;
    for (HWND target : targets) {
        // The arrow is set before each message, so each target must set the wait cursor itself.
        SetCursor(arrow);
        LRESULT handled = SendMessageW(target, WM_SETCURSOR, (WPARAM)target, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        EXPECT_TRUE(handled);
        EXPECT_EQ(GetCursor(), wait);
    }
    AppState.workerBusy = 0;
    SetCursor(wait);
    SendMessageW(mainWindow, WM_SETCURSOR, (WPARAM)mainWindow, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(GetCursor(), arrow);
}

// Every command has a handler now (the object browser's, the authentication
// and the certificate tests cover them); an unknown id does nothing.
TEST_F(WindowTest, CommandsWithoutAHandlerDoNothing) {
    makeStore(1, {0});
    startApp();
    // 999 is an id that no handler takes. The window answers 0 and shows nothing.
    for (int id : {999}) {
        EXPECT_EQ(SendMessageW(mainWindow, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0), 0) << id;
    }
    EXPECT_EQ(recordedMessageBoxCount(), 0u);
    EXPECT_TRUE(IsWindow(mainWindow));
}

} // namespace
