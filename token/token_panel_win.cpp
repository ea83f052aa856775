#include "token_panel.h"

#include <commctrl.h>
#include <string.h>

#include "app_state.h"
#include "panel_rules.h"
#include "seams.h"
#include "window_thread.h"
#include "token_module.h"
#include "token_text.h"
#include "ui_tables.h"

static const wchar_t kPkcs11Caption[] = L"PKCS#11 error";

static void setCellText(HWND listView, int row, int column, const wchar_t *text) {
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.iSubItem = column;
    item.pszText = const_cast<wchar_t *>(text);
    SendMessageW(listView, LVM_SETITEMTEXTW, (WPARAM)row, (LPARAM)&item);
}

unsigned char tokenPolicySupported(const CK_TOKEN_INFO *info) {
    const CK_FUNCTION_LIST *list = AppState.functionList;
    // A module without the two vendor functions (any other vendor's, or a
    // native one behind the Wine bridge) has no PIN policy to offer.
    if (!vendorEntryCallable(list, &list->C_GetPinPolicy) || !vendorEntryCallable(list, &list->C_SetPinPolicy))
        return 0;
    return modelSupportsPolicy(info->model);
}

void setSlotRowLabel(CK_UTF8CHAR *label, int row) {
    wchar_t text[TOKEN_LABEL_CHARS + 1];
    text[0] = 0;
    if (label != nullptr) {
        trimTrailingBlanks(label, TOKEN_LABEL_CHARS);
        widenBytes(label, TOKEN_LABEL_CHARS, text);
    }
    setCellText(AppState.slotListView, row, 0, text);
}

void setLoginStatusText(CK_ULONG state, int row) {
    setCellText(AppState.slotListView, row, 1, loginStateText(state));
}

static void appendInfoRow(const wchar_t *caption, const wchar_t *value) {
    HWND list = AppState.tokenInfoListView;
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.mask = LVIF_TEXT;
    item.iItem = (int)SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    item.pszText = const_cast<wchar_t *>(caption);
    int row = (int)SendMessageW(list, LVM_INSERTITEMW, 0, (LPARAM)&item);
    if (row >= 0)
        setCellText(list, row, 1, value);
}

void showTokenInfo(CK_SLOT_ID slot, const CK_TOKEN_INFO *info) {
    wchar_t value[TOKEN_VALUE_CHARS + 1];
    slotIdText(slot, value);
    appendInfoRow(tokenInfoRowTable[0], value);
    tokenFieldText(info->manufacturerID, sizeof info->manufacturerID, value);
    appendInfoRow(tokenInfoRowTable[1], value);
    tokenFieldText(info->serialNumber, sizeof info->serialNumber, value);
    appendInfoRow(tokenInfoRowTable[2], value);
    tokenFieldText(info->model, sizeof info->model, value);
    appendInfoRow(tokenInfoRowTable[3], value);
    versionText(info->hardwareVersion, value);
    appendInfoRow(tokenInfoRowTable[4], value);
    versionText(info->firmwareVersion, value);
    appendInfoRow(tokenInfoRowTable[5], value);
}

void updateButtonStates(CK_SLOT_ID slot, CK_ULONG state) {
    if (AppState.workerBusy)
        return;
    applyButtonStates(slot, state);
}

// The control that had the keyboard focus when a worker took the controls:
// disabling it left the window without focus, and the keyboard user gets it
// back when the worker ends.
static HWND focusBeforeWorker = nullptr;

void holdControlsForWorker(bool objectListToo) {
    HWND focus = GetFocus();
    HWND main = AppState.slotListView != nullptr ? GetParent(AppState.slotListView) : nullptr;
    focusBeforeWorker = focus != nullptr && main != nullptr && IsChild(main, focus) ? focus : nullptr;
    disableTokenButtons();
    if (AppState.adminMode)
        disableAdminButtons();
    EnableWindow(AppState.slotListView, FALSE);
    if (objectListToo)
        EnableWindow(AppState.objectListView, FALSE);
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    AppState.workerBusy = 1;
}

CK_RV releaseControlsAfterWorker(bool objectListToo) {
    EnableWindow(AppState.slotListView, TRUE);
    if (objectListToo)
        EnableWindow(AppState.objectListView, TRUE);
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    AppState.workerBusy = 0;
    return restoreButtonsAfterWorker();
}

static void giveFocusBack() {
    HWND focus = focusBeforeWorker;
    focusBeforeWorker = nullptr;
    HWND main = AppState.slotListView != nullptr ? GetParent(AppState.slotListView) : nullptr;
    // Only while the window is the active one and nothing else took the focus meanwhile.
    if (focus == nullptr || main == nullptr || GetFocus() != nullptr || GetActiveWindow() != main)
        return;
    if (IsWindow(focus) && IsWindowEnabled(focus))
        SetFocus(focus);
}

CK_RV restoreButtonsAfterWorker() {
    int slot = selectedSlotRow();
    CK_RV rv = CKR_SLOT_ID_INVALID;
    if (slot >= 0 && slotIdUsable((CK_SLOT_ID)slot)) {
        CK_SESSION_INFO info;
        memset(&info, 0, sizeof info);
        rv = AppState.functionList->C_GetSessionInfo(AppState.sessions[slot], &info);
        if (rv == CKR_OK)
            applyButtonStates((CK_SLOT_ID)slot, info.state);
    }
    giveFocusBack();
    return rv;
}

void applyButtonStates(CK_SLOT_ID slot, CK_ULONG state) {
    for (int i = 0; i < ADMIN_BUTTON_COUNT; ++i)
        if (AppState.adminButtons[i] != nullptr)
            EnableWindow(AppState.adminButtons[i], TRUE);
    // The fourth admin button (user PIN policy) follows the token's policy flag.
    if (AppState.adminButtons[ADMIN_BUTTON_COUNT] != nullptr)
        EnableWindow(AppState.adminButtons[ADMIN_BUTTON_COUNT],
                     policyButtonEnabled(AppState.policySupported, slot) ? TRUE : FALSE);

    const ButtonStateRow &row = buttonStateTable[loginClassOf(state)];
    for (int i = 0; i < TOKEN_BUTTON_COUNT; ++i) {
        HWND button = AppState.tokenButtons[i];
        if (button == nullptr || row.actions[i] == BUTTON_UNCHANGED)
            continue;
        EnableWindow(button, row.actions[i] == BUTTON_ENABLE ? TRUE : FALSE);
    }
    if (AppState.tokenButtons[BTN_LOGIN] != nullptr)
        SetWindowTextW(AppState.tokenButtons[BTN_LOGIN], row.loginCaption);
}

void disableTokenButtons() {
    for (int i = 0; i < TOKEN_BUTTON_COUNT; ++i)
        if (AppState.tokenButtons[i] != nullptr)
            EnableWindow(AppState.tokenButtons[i], FALSE);
}

void disableAdminButtons() {
    for (int i = 0; i < ADMIN_BUTTON_SLOTS; ++i)
        if (AppState.adminButtons[i] != nullptr)
            EnableWindow(AppState.adminButtons[i], FALSE);
}

void clearListView(HWND listView) {
    if (listView == AppState.objectListView)
        InterlockedIncrement(&AppState.objectListGeneration);
    SendMessageW(listView, LVM_DELETEALLITEMS, 0, 0);
}

void selectSlotRow(int row) {
    // Selecting through the list makes it notify LVN_ITEMCHANGED, which runs
    // onSlotSelected on the main thread before this call returns.
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED | LVIS_CUT | LVIS_DROPHILITED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(AppState.slotListView, LVM_SETITEMSTATE, (WPARAM)row, (LPARAM)&item);
}

int selectedSlotRow() {
    return (int)SendMessageW(AppState.slotListView, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED);
}

SlotChoice chooseSelectedSlot() {
    SlotChoice choice = {-1, 0};
    int row = selectedSlotRow();
    if (row < 0 || !slotIdUsable((CK_SLOT_ID)row))
        return choice;
    choice.slot = row;
    choice.tokenChanges = AppState.tokenChanges[row];
    return choice;
}

bool slotChoiceCurrent(const SlotChoice &choice) {
    return choice.slot >= 0 && slotIdUsable((CK_SLOT_ID)choice.slot) &&
           AppState.tokenChanges[choice.slot] == choice.tokenChanges;
}

bool slotChoiceShown(const SlotChoice &choice) {
    return slotChoiceCurrent(choice) && selectedSlotRow() == choice.slot;
}

void onSlotSelected() {
    AppState.publicWarningPending = 1;
    int row = selectedSlotRow();
    if (row != AppState.currentSlot) {
        clearListView(AppState.objectListView);
        AppState.currentSlot = row;
    }
    clearListView(AppState.tokenInfoListView);

    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    if (row < 0 || !slotIdUsable((CK_SLOT_ID)row) ||
        AppState.functionList->C_GetTokenInfo((CK_SLOT_ID)row, &info) != CKR_OK) {
        disableTokenButtons();
        if (AppState.adminMode)
            disableAdminButtons();
        EnableWindow(AppState.objectListView, FALSE);
        return;
    }
    showTokenInfo((CK_SLOT_ID)row, &info);
    CK_SESSION_INFO session;
    memset(&session, 0, sizeof session);
    if (AppState.functionList->C_GetSessionInfo(AppState.sessions[row], &session) == CKR_OK)
        updateButtonStates((CK_SLOT_ID)row, session.state);
    EnableWindow(AppState.objectListView, TRUE);
}

// The controls whose drawing start-up holds back (the three lists and every
// button the scan may enable or disable), while paused. Only controls that
// were shown are held: letting a hidden one draw again would show it.
static const int kMaxPausable = 3 + TOKEN_BUTTON_COUNT + ADMIN_BUTTON_SLOTS;
static HWND pausedControls[kMaxPausable];
static int pausedCount = -1; // -1: not paused

static void pauseControl(HWND control) {
    if (control == nullptr || !(GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE))
        return;
    // The control counts as not visible (what the default handling of the
    // message does), so nothing draws it, and stops its own layout work.
    DefWindowProcW(control, WM_SETREDRAW, FALSE, 0);
    SendMessageW(control, WM_SETREDRAW, FALSE, 0);
    pausedControls[pausedCount++] = control;
}

void pausePanelPainting() {
    if (pausedCount >= 0)
        return;
    pausedCount = 0;
    pauseControl(AppState.slotListView);
    pauseControl(AppState.tokenInfoListView);
    pauseControl(AppState.objectListView);
    for (HWND button : AppState.tokenButtons)
        pauseControl(button);
    for (HWND button : AppState.adminButtons)
        pauseControl(button);
}

void resumePanelPainting() {
    if (pausedCount < 0)
        return;
    int count = pausedCount;
    pausedCount = -1;
    for (int i = 0; i < count; ++i) {
        HWND control = pausedControls[i];
        // A list lays itself out again while it still counts as not visible,
        // so its scroll bars are set without being drawn here; the control is
        // then drawn whole, once, by the paint that follows.
        SendMessageW(control, WM_SETREDRAW, TRUE, 0);
        DefWindowProcW(control, WM_SETREDRAW, TRUE, 0);
        RedrawWindow(control, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN);
    }
}

// A failure of the scan: the panel is drawn again first, so the box stands
// over a drawn window.
static void reportScanFailure(const wchar_t *text) {
    resumePanelPainting();
    showProgramBox(text, kPkcs11Caption, MB_OK | MB_ICONERROR);
}

void initialScan(CK_ULONG count) {
    CK_FUNCTION_LIST *p11 = AppState.functionList;
    disableTokenButtons();
    if (count > MAX_SLOTS)
        count = MAX_SLOTS;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SLOT_ID slot = AppState.slotList[i];
        if (!slotIdUsable(slot))
            continue; // no row and no array entry for it
        CK_TOKEN_INFO info;
        memset(&info, 0, sizeof info);
        if (p11->C_GetTokenInfo(slot, &info) != CKR_OK) {
            reportScanFailure(L"Can't retreive token's information\r\n");
            continue;
        }
        AppState.policySupported[slot] = tokenPolicySupported(&info);
        if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                               &AppState.sessions[slot]) != CKR_OK) {
            // A token that was never initialised takes no session (SoftHSM2
            // always shows one): nothing failed, its row stays blank.
            if (tokenInitialized(&info))
                reportScanFailure(L"Open session failed\r\n");
            continue;
        }
        setSlotRowLabel(info.label, (int)slot);
        setCellText(AppState.slotListView, (int)slot, 1, L"Not logged in");
        if (i != 0)
            continue;
        showTokenInfo(slot, &info);
        selectSlotRow((int)slot);
        AppState.currentSlot = (long)slot;
        EnableWindow(AppState.objectListView, TRUE);
        CK_SESSION_INFO session;
        memset(&session, 0, sizeof session);
        if (p11->C_GetSessionInfo(AppState.sessions[slot], &session) == CKR_OK)
            updateButtonStates(slot, session.state);
    }
}
