#include "main_window.h"

#include <commctrl.h>
#include <string.h>

#include "app_state.h"
#include "window_thread.h"
#include "cert_commands.h"
#include "dpi_scale.h"
#include "main_layout.h"
#include "object_browser.h"
#include "object_menu.h"
#include "resource_ids.h"
#include "token_module.h"
#include "token_panel.h"
#include "ui_tables.h"

// The two lists the keyboard works in are tab stops; the group boxes are not
// (a frame cannot show that it has the focus).
static const DWORD kSlotListStyle = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL |
                                    LVS_SHOWSELALWAYS | LVS_EDITLABELS; // 0x5081020D
static const DWORD kTokenInfoStyle =
    WS_CHILD | WS_VISIBLE | WS_BORDER | LVS_REPORT | LVS_EDITLABELS | LVS_NOCOLUMNHEADER; // 0x50804201
static const DWORD kObjectListStyle =
    WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_EDITLABELS; // 0x50810201
static const DWORD kGroupStyle = WS_CHILD | WS_VISIBLE | WS_GROUP | BS_GROUPBOX; // 0x50020007
// Ordinary push buttons: the command dispatch reads the id alone, and a user
// button (BS_USERBUTTON) reports painting and highlighting through WM_COMMAND
// too, which would run its command each time it is drawn.
static const DWORD kButtonStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON; // 0x50010000
static const DWORD kListExStyle = LVS_EX_FULLROWSELECT | LVS_EX_SNAPTOGRID;         // 0x80020
static const DWORD kCellEditExStyle = WS_EX_TRANSPARENT | WS_EX_TOPMOST;             // 0x28
static const DWORD kCellEditStyle = WS_CHILD | ES_AUTOHSCROLL;                       // 0x40000080

static HWND createChild(HWND parent, const wchar_t *className, const wchar_t *text, DWORD style, int x,
                        int y, int width, int height, int id) {
    return CreateWindowExW(0, className, text, style, x, y, width, height, parent,
                           (HMENU)(INT_PTR)id, GetModuleHandleW(nullptr), nullptr);
}

// A list or group box at its 96-DPI place (mainControlPlaces); scaleNewMainWindow
// moves it for the monitor's DPI.
static HWND createPlaced(HWND parent, const wchar_t *className, const wchar_t *text, DWORD style, int id) {
    for (const ControlPlaceRow &row : mainControlPlaces)
        if (row.id == id)
            return createChild(parent, className, text, style, row.x, row.y, row.width, row.height, id);
    return nullptr;
}

static bool insertColumns(HWND listView, const ColumnTableRow *columns, int count, int format) {
    for (int i = 0; i < count; ++i) {
        wchar_t caption[32];
        MultiByteToWideChar(CP_ACP, 0, columns[i].caption, -1, caption, 32);
        LVCOLUMNW column;
        memset(&column, 0, sizeof column);
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        column.fmt = format;
        column.cx = columns[i].width;
        column.pszText = caption;
        column.iSubItem = i;
        if (SendMessageW(listView, LVM_INSERTCOLUMNW, (WPARAM)i, (LPARAM)&column) == -1)
            return false;
    }
    return true;
}

static void createButtons(HWND window, const ButtonTableRow *table, int count, HWND *handles) {
    HFONT guiFont = mainWindowFonts(BASE_DPI).button;
    for (int i = 0; i < count; ++i) {
        wchar_t caption[32];
        MultiByteToWideChar(CP_ACP, 0, table[i].caption, -1, caption, 32);
        HWND button = createChild(window, L"BUTTON", caption, kButtonStyle, table[i].x, table[i].y,
                                  table[i].width, table[i].height, table[i].commandId);
        EnableWindow(button, FALSE);
        SendMessageW(button, WM_SETFONT, (WPARAM)guiFont, FALSE);
        handles[i] = button;
    }
}

LRESULT createMainControls(HWND window) {
    AppState.slotListView = createPlaced(window, WC_LISTVIEWW, L"", kSlotListStyle, IDC_SLOT_LIST);
    SetFocus(AppState.slotListView);
    SendMessageW(AppState.slotListView, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, kListExStyle);
    if (!insertColumns(AppState.slotListView, slotColumnTable, SLOT_COLUMN_COUNT, LVCFMT_CENTER))
        return 0;

    AppState.tokenInfoListView = createPlaced(window, WC_LISTVIEWW, L"", kTokenInfoStyle, IDC_TOKEN_INFO);
    HWND tokenGroup = createPlaced(window, L"BUTTON", L"Token Management && Authentication ", kGroupStyle,
                                   IDC_TOKEN_GROUP);
    const MainWindowFonts &fonts = mainWindowFonts(BASE_DPI);
    SendMessageW(AppState.tokenInfoListView, WM_SETFONT, (WPARAM)fonts.tahomaA, TRUE);
    if (!insertColumns(AppState.tokenInfoListView, tokenInfoColumnTable, TOKEN_INFO_COLUMN_COUNT,
                       LVCFMT_LEFT))
        return 0;
    SendMessageW(AppState.tokenInfoListView, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT);

    AppState.objectListView = createPlaced(window, WC_LISTVIEWW, L"", kObjectListStyle, IDC_OBJECT_LIST);
    SendMessageW(AppState.objectListView, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, kListExStyle);
    if (!insertColumns(AppState.objectListView, objectColumnTable, OBJECT_COLUMN_COUNT, LVCFMT_CENTER))
        return 0;
    EnableWindow(AppState.objectListView, FALSE);

    HWND objectGroup = createPlaced(window, L"BUTTON", L"Object management", kGroupStyle, IDC_OBJECT_GROUP);
    SendMessageW(objectGroup, WM_SETFONT, (WPARAM)fonts.tahomaB, TRUE);
    SendMessageW(tokenGroup, WM_SETFONT, (WPARAM)fonts.tahomaB, TRUE);

    createButtons(window, tokenButtonTable, TOKEN_BUTTON_COUNT, AppState.tokenButtons);
    // Tab follows the order of the windows: the token buttons go before the
    // object list, so that Tab runs slot list, Login ... Export certificate,
    // object list, then the admin buttons, as they are seen.
    HWND previous = tokenGroup;
    for (int i = 0; i < TOKEN_BUTTON_COUNT; ++i) {
        SetWindowPos(AppState.tokenButtons[i], previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        previous = AppState.tokenButtons[i];
    }
    if (AppState.adminMode) {
        createButtons(window, adminButtonTable, ADMIN_BUTTON_COUNT, AppState.adminButtons);
        createButtons(window, &pinPolicyButtonRow, 1, &AppState.adminButtons[ADMIN_BUTTON_COUNT]);
        HWND adminGroup = createPlaced(window, L"BUTTON", L"Admin tools", kGroupStyle, IDC_ADMIN_GROUP);
        SendMessageW(adminGroup, WM_SETFONT, (WPARAM)fonts.tahomaB, TRUE);
    }
    // Built at 96 DPI above; on a screen of another DPI the frame, the controls,
    // the columns and the fonts are scaled to it.
    scaleNewMainWindow(window);
    return 0;
}

// Double-click on the "Serial:" value: an edit box over the cell lets the user
// select and copy the serial number. Nothing reads what is typed into it.
static void openCellEdit(int row, int column) {
    HWND list = AppState.tokenInfoListView;
    wchar_t text[18];
    text[0] = 0;
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.iSubItem = 1;
    item.pszText = text;
    item.cchTextMax = 18;
    SendMessageW(list, LVM_GETITEMTEXTW, 2, (LPARAM)&item);

    RECT cell;
    cell.top = column;
    cell.left = LVIR_LABEL;
    SendMessageW(list, LVM_GETSUBITEMRECT, (WPARAM)row, (LPARAM)&cell);

    HWND edit = CreateWindowExW(kCellEditExStyle, L"EDIT", text, kCellEditStyle, cell.left, cell.top,
                                cell.right - cell.left, cell.bottom - cell.top, list,
                                (HMENU)(INT_PTR)IDC_CELL_EDIT, GetModuleHandleW(nullptr), nullptr);
    if (edit == nullptr)
        return;
    SendMessageW(edit, WM_SETFONT, (WPARAM)mainWindowFonts(mainLayoutDpi()).cellEdit, TRUE);
    ShowWindow(edit, SW_SHOW);
    AppState.cellEditPrevProc =
        (WNDPROC)SetWindowLongPtrW(edit, GWLP_WNDPROC, (LONG_PTR)cellEditProc);
    SetFocus(edit);
    SendMessageW(edit, EM_SETSEL, 0, 50);
}

LRESULT CALLBACK cellEditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_KILLFOCUS || message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    }
    return CallWindowProcW(AppState.cellEditPrevProc, window, message, wParam, lParam);
}

// A command from the keyboard runs only while its button could be clicked.
static void runButtonCommand(HWND window, int commandId) {
    HWND button = GetDlgItem(window, commandId);
    if (button != nullptr && IsWindowEnabled(button))
        dispatchCommand(window, commandId);
}

// The control that had the focus when the window was last deactivated: a
// dialog or message box closing gives it back.
static HWND savedFocus = nullptr;

static void restoreFocus(HWND window) {
    HWND target = savedFocus;
    if (target == nullptr || !IsWindow(target) || GetParent(target) != window || !IsWindowEnabled(target) ||
        !IsWindowVisible(target))
        target = AppState.slotListView;
    if (target != nullptr && IsWindowEnabled(target))
        SetFocus(target);
    else
        SetFocus(window);
}

static void onNotify(int controlId, const NMHDR *header) {
    switch (controlId) {
    case IDC_SLOT_LIST:
        if (header->code == NM_CLICK || header->code == LVN_ITEMCHANGED)
            onSlotSelected();
        break;
    case IDC_TOKEN_INFO:
        if (header->code == NM_DBLCLK) {
            const NMITEMACTIVATE *activate = reinterpret_cast<const NMITEMACTIVATE *>(header);
            if (activate->iItem == 2 && activate->iSubItem == 1)
                openCellEdit(activate->iItem, activate->iSubItem);
        }
        break;
    case IDC_OBJECT_LIST:
        if (header->code == LVN_DELETEALLITEMS)
            noteObjectListCleared();
        // Enter on the object list opens the selected object's properties.
        if (header->code == NM_RETURN)
            dispatchCommand(GetParent(header->hwndFrom), IDM_OBJECT_PROPERTIES);
        // The Delete key on the list is the "Delete" button.
        if (header->code == LVN_KEYDOWN && reinterpret_cast<const NMLVKEYDOWN *>(header)->wVKey == VK_DELETE)
            runButtonCommand(GetParent(header->hwndFrom), IDM_DELETE_OBJECTS);
        // The Export button's state and the certificate viewer.
        onObjectListNotify(GetParent(header->hwndFrom), header);
        break;
    default:
        break;
    }
}

LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        return createMainControls(window);
    case WM_NOTIFY:
        onNotify(LOWORD(wParam), reinterpret_cast<const NMHDR *>(lParam));
        // Always 0: among other things this rejects every label edit, so the
        // texts of the lists never change by hand.
        return 0;
    case WM_COMMAND:
        // An accelerator (high word 1) stands for its button.
        if (HIWORD(wParam) == 1 && lParam == 0)
            runButtonCommand(window, LOWORD(wParam));
        else
            dispatchCommand(window, LOWORD(wParam));
        return 0;
    case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus != nullptr && GetParent(focus) == window)
                savedFocus = focus;
            return 0;
        }
        if (!HIWORD(wParam)) { // not minimised
            restoreFocus(window);
            return 0;
        }
        break;
    case WM_CONTEXTMENU:
        // The object list's menu; any other window's request goes on as usual.
        if (showObjectContextMenu(window, (HWND)wParam, lParam))
            return 0;
        break;
    case WM_OBJECT_ROW_BATCH:
        return insertObjectRowBatch(lParam);
    case WM_OBJECT_ROW_BATCH_HANDED:
        return insertHandedObjectRowBatch(lParam);
    case WM_DPICHANGED:
        // Moved to a monitor of another DPI (or that monitor's scale changed).
        onMainWindowDpiChanged(window, dpiFromMessage(wParam), reinterpret_cast<const RECT *>(lParam));
        return 0;
    case WM_SETCURSOR:
        if (AppState.workerBusy) {
            SetCursor(LoadCursorW(nullptr, IDC_WAIT));
            return TRUE;
        }
        break;
    case WM_CLOSE:
        // A worker still talking to the token (a key pair half made, objects
        // being removed) finishes first: the window says so and waits.
        waitForWorkers(window);
        DestroyWindow(window);
        return 0;
    case WM_ENDSESSION:
        // The session ends (log off, shut down): this process ends once this
        // returns, so the workers finish and the module is let go here.
        if (wParam) {
            waitForWorkers(window);
            stopTokenModule();
        }
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Keys the main window takes before its controls: the accelerators, Enter on
// a focused button, and Tab, Shift+Tab and the arrows through the dialog
// manager. True when the message was used up.
static bool routeMainWindowKey(HWND window, HACCEL accelerators, MSG *message) {
    if (window == nullptr || (message->hwnd != window && !IsChild(window, message->hwnd)))
        return false;
    if (accelerators != nullptr && TranslateAcceleratorW(window, accelerators, message))
        return true;
    if (message->message == WM_KEYDOWN && message->wParam == VK_RETURN) {
        // The window has no default button: Enter presses the focused button,
        // and in a list it stays with the list (Enter on an object row opens
        // its properties).
        HWND focus = GetFocus();
        if (focus != nullptr && GetParent(focus) == window &&
            (SendMessageW(focus, WM_GETDLGCODE, 0, 0) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
            SendMessageW(window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(focus), BN_CLICKED), (LPARAM)focus);
            return true;
        }
        return false;
    }
    return IsDialogMessageW(window, message) != FALSE;
}

int runKeyboardMessageLoop(HWND window) {
    HACCEL accelerators = LoadAcceleratorsW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAIN_ACCELERATORS));
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (routeMainWindowKey(IsWindow(window) ? window : nullptr, accelerators, &message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return (int)message.wParam;
}
