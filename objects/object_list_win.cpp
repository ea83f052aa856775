// "Display objects": the command, the listing worker and the rows it adds.
#include "object_browser.h"

#include <commctrl.h>
#include <stdlib.h>
#include <string.h>

#include "app_state.h"
#include "object_reader.h"
#include "object_rules.h"
#include "seams.h"
#include "token_panel.h"

int objectRowCapacity() { return (int)(sizeof AppState.objectHandles / sizeof AppState.objectHandles[0]); }

static void sendCellText(int row, int column, const wchar_t *text) {
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.iSubItem = column;
    item.pszText = (LPWSTR)text;
    // Column 0 creates the row; the others fill it. Sent, so the worker waits
    // until the UI thread has done it.
    SendMessageW(AppState.objectListView, column == 0 ? LVM_INSERTITEMW : LVM_SETITEMW, 0, (LPARAM)&item);
}

// The label is UTF-8 by the token's convention; a label that is not valid
// UTF-8 is shown through the C library's conversion instead.
static void labelText(const ObjectRecord *record, wchar_t *out) {
    size_t count = labelByteCount(record);
    out[0] = 0;
    if (count == 0)
        return;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, (const char *)record->label, (int)count, out,
                                OBJECT_LABEL_BYTES);
    if (n > 0) {
        out[n] = 0;
        return;
    }
    labelFallbackText(record->label, count, out);
}

static void showObjectRow(void *, int row, CK_OBJECT_HANDLE handle, const ObjectRecord *record) {
    char narrow[COLUMN_TEXT_CHARS];
    wchar_t wide[COLUMN_TEXT_CHARS];
    for (int column = 0; column < OBJECT_COLUMN_COUNT; ++column) {
        if (column == COL_LABEL) {
            labelText(record, wide);
            sendCellText(row, column, wide);
            continue;
        }
        const wchar_t *fixed = objectColumnText(record, handle, column, narrow);
        if (fixed == nullptr) {
            size_t n = mbstowcs(wide, narrow, COLUMN_TEXT_CHARS - 1);
            wide[n == (size_t)-1 ? 0 : n] = 0;
        }
        sendCellText(row, column, fixed != nullptr ? fixed : wide);
    }
}

static void showListingFailure(void *, int failure) {
    showMessageBox(nullptr, L"General error occured!\r\n",
                   failure == FAILURE_FIND ? L"Find object error" : L"Read object error", MB_ICONERROR);
}

int listObjects(int slot) {
    ListingSink sink = {nullptr, showObjectRow, showListingFailure};
    return listTokenObjects(AppState.functionList, AppState.sessions[slot], AppState.objectHandles,
                            objectRowCapacity(), &sink);
}

static void disableControlsForWorker() {
    disableTokenButtons();
    if (AppState.adminMode)
        disableAdminButtons();
    EnableWindow(AppState.slotListView, FALSE);
}

DWORD WINAPI listObjectsWorker(LPVOID parameter) {
    int slot = (int)(INT_PTR)parameter;
    disableControlsForWorker();
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    AppState.workerBusy = 1;

    if (listObjects(slot) != 0) {
        // A search that could not start may be one still open on the session;
        // closing it lets the next listing start.
        AppState.functionList->C_FindObjectsFinal(AppState.sessions[slot]);
    }

    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    AppState.workerBusy = 0;
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = AppState.functionList->C_GetSessionInfo(AppState.sessions[slot], &info);
    if (rv == CKR_OK)
        updateButtonStates((CK_SLOT_ID)slot, info.state);
    EnableWindow(AppState.slotListView, TRUE);
    return (DWORD)rv;
}

void displayObjectsCommand(HWND) {
    int slot = selectedSlotRow();
    if (slot < 0 || !slotIdUsable((CK_SLOT_ID)slot))
        return;
    clearListView(AppState.objectListView);

    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    if (AppState.functionList->C_GetSessionInfo(AppState.sessions[slot], &info) == CKR_OK &&
        info.state != CKS_RW_USER_FUNCTIONS && AppState.publicWarningPending) {
        showMessageBox(nullptr,
                       L"Only public objects are visible.\nTo see all token objects, please login to token.\n\r",
                       L"User not logged in", MB_ICONWARNING);
        AppState.publicWarningPending = 0;
    }

    HANDLE thread = CreateThread(nullptr, 0, listObjectsWorker, (LPVOID)(INT_PTR)slot, 0, nullptr);
    if (thread != nullptr)
        CloseHandle(thread);
}
