// "Delete": the confirmation and the worker that destroys the selected objects
// and lists the token again.
#include "object_browser.h"

#include <commctrl.h>
#include <string.h>

#include "app_state.h"
#include "panel_rules.h"
#include "seams.h"
#include "token_panel.h"

static int nextSelectedObjectRow(int after) {
    return (int)SendMessageW(AppState.objectListView, LVM_GETNEXTITEM, (WPARAM)after, LVNI_SELECTED);
}

DWORD WINAPI removeObjectsWorker(LPVOID parameter) {
    int slot = (int)(INT_PTR)parameter;
    EnableWindow(AppState.objectListView, FALSE);
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    AppState.workerBusy = 1;

    // Rows stay in the list while objects go, so row numbers keep matching
    // objectHandles. The first refusal ends the removal without a message;
    // with no row selected nothing is destroyed and the list is still rebuilt.
    CK_SESSION_HANDLE session = AppState.sessions[slot];
    for (int row = nextSelectedObjectRow(-1); row >= 0 && row < objectRowCapacity();
         row = nextSelectedObjectRow(row)) {
        if (AppState.functionList->C_DestroyObject(session, AppState.objectHandles[row]) != CKR_OK)
            break;
    }

    EnableWindow(AppState.slotListView, TRUE);
    EnableWindow(AppState.objectListView, TRUE);
    clearListView(AppState.objectListView);
    listObjects(slot);

    restoreButtonsAfterWorker();
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    AppState.workerBusy = 0;
    return 0;
}

void deleteObjectsCommand(HWND mainWindow) {
    int firstRow = nextSelectedObjectRow(-1);
    // The rows stand for objects of the token they were listed from, which
    // is the one whose session destroys them (the selection may have moved
    // since, when a token came or went).
    int slot = (int)AppState.objectListSlot;
    if (selectedSlotRow() < 0 || slot < 0 || !slotIdUsable((CK_SLOT_ID)slot) || firstRow < 0)
        return;
    // Yes/No box: only an explicit Yes destroys anything.
    if (showMessageBox(mainWindow, L"Do you want to remove selected objects?\n\r", L"Remove object",
                       MB_ICONWARNING | MB_YESNO) != IDYES)
        return;
    disableTokenButtons();
    if (AppState.adminMode)
        disableAdminButtons();
    EnableWindow(AppState.slotListView, FALSE);

    HANDLE thread = CreateThread(nullptr, 0, removeObjectsWorker, (LPVOID)(INT_PTR)slot, 0, nullptr);
    if (thread != nullptr)
        CloseHandle(thread);
}
