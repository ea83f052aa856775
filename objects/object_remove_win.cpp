// "Delete": the confirmation and the worker that destroys the selected objects
// and lists the token again.
#include "object_browser.h"

#include <commctrl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "app_state.h"
#include "panel_rules.h"
#include "seams.h"
#include "window_thread.h"
#include "token_panel.h"

static int nextSelectedObjectRow(int after) {
    return (int)SendMessageW(AppState.objectListView, LVM_GETNEXTITEM, (WPARAM)after, LVNI_SELECTED);
}

// The lists are given back as soon as the objects are gone, and the object
// list emptied for the token to be listed again (not when the program is
// closing).
static void endRemovalHere(void *) {
    EnableWindow(AppState.slotListView, TRUE);
    EnableWindow(AppState.objectListView, TRUE);
    if (!programClosing())
        clearListView(AppState.objectListView);
}

static void restoreAfterRemovalHere(void *) { releaseControlsAfterWorker(true); }

DWORD WINAPI removeObjectsWorker(LPVOID parameter) {
    ObjectRemoval *removal = (ObjectRemoval *)parameter;
    int slot = removal->slot;

    // The objects are the ones the user chose when giving the command, in
    // ascending row order. The first refusal ends the removal without a
    // message; with none chosen nothing is destroyed and the list is still
    // rebuilt. The session is the one of the user's choice: a token put in
    // meanwhile has another, and its objects are not these.
    CK_SESSION_HANDLE session = removal->session;
    for (int i = 0; i < removal->count; ++i) {
        if (AppState.functionList->C_DestroyObject(session, removal->handles[i]) != CKR_OK)
            break;
    }
    free(removal);

    runOnWindowThread(endRemovalHere, nullptr);
    if (!programClosing())
        listObjects(slot);
    runOnWindowThread(restoreAfterRemovalHere, nullptr);
    return 0;
}

ObjectRemoval *newObjectRemoval(int slot, int count) {
    if (count < 0)
        count = 0;
    size_t size = offsetof(ObjectRemoval, handles) + (size_t)(count > 0 ? count : 1) * sizeof(CK_OBJECT_HANDLE);
    ObjectRemoval *removal = (ObjectRemoval *)malloc(size);
    if (removal != nullptr) {
        removal->slot = slot;
        removal->session = slot >= 0 && slot < MAX_SLOTS ? AppState.sessions[slot] : CK_INVALID_HANDLE;
        removal->count = count;
    }
    return removal;
}

// The handles of the selected rows, taken now: the list may be emptied or
// reloaded (a token inserted or removed) while the confirmation is up.
static ObjectRemoval *takeSelectedObjects(int slot) {
    int count = 0;
    for (int row = nextSelectedObjectRow(-1); row >= 0 && row < objectRowCapacity(); row = nextSelectedObjectRow(row))
        ++count;
    ObjectRemoval *removal = newObjectRemoval(slot, count);
    if (removal == nullptr)
        return nullptr;
    int taken = 0;
    for (int row = nextSelectedObjectRow(-1); row >= 0 && row < objectRowCapacity() && taken < count;
         row = nextSelectedObjectRow(row))
        removal->handles[taken++] = AppState.objectHandles[row];
    removal->count = taken;
    return removal;
}

void deleteObjectsCommand(HWND mainWindow) {
    int firstRow = nextSelectedObjectRow(-1);
    // The rows stand for objects of the token they were listed from, which
    // is the one whose session destroys them (the selection may have moved
    // since, when a token came or went).
    int slot = (int)AppState.objectListSlot;
    if (selectedSlotRow() < 0 || slot < 0 || !slotIdUsable((CK_SLOT_ID)slot) || firstRow < 0)
        return;
    SlotChoice choice = {slot, AppState.tokenChanges[slot]};
    ObjectRemoval *removal = takeSelectedObjects(slot);
    if (removal == nullptr)
        return;
    // Yes/No box: only an explicit Yes destroys anything; No is the default
    // button, so an Enter pressed out of habit keeps the objects.
    if (showMessageBox(mainWindow, L"Do you want to remove selected objects?\n\r", L"Remove object",
                       MB_ICONWARNING | MB_YESNO | MB_DEFBUTTON2) != IDYES) {
        free(removal);
        return;
    }
    // The token the rows were listed from was taken out (or replaced) while
    // the box was up: its handles mean nothing on the slot now.
    if (!slotChoiceCurrent(choice)) {
        free(removal);
        showProgramBox(L"General error occured.\n\r", L"General error", MB_ICONERROR);
        return;
    }
    holdControlsForWorker(true);
    if (!startWorker(removeObjectsWorker, removal)) {
        free(removal);
        releaseControlsAfterWorker(true);
    }
}
