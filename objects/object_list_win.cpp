// "Display objects": the command, the listing worker and the rows it adds.
#include "object_browser.h"

#include <commctrl.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app_state.h"
#include "object_reader.h"
#include "object_rules.h"
#include "seams.h"
#include "token_panel.h"

int objectRowCapacity() { return (int)(sizeof AppState.objectHandles / sizeof AppState.objectHandles[0]); }

// Rows travel to the UI thread in batches: one message inserts a whole batch
// there, with the list's drawing held off. A message per cell, sent from the
// worker, let the list redraw after every cell, which made a long listing
// crawl. A batch leaves after ROW_BATCH_FLUSH_MS at the latest, so the first
// rows appear at once and the list visibly grows; the worker goes on reading
// while the UI thread inserts (the batch is handed over, not waited for), and
// only the last batch is waited for, so that every row is in the list when
// the listing ends.
enum { ROW_BATCH_ROWS = 64, ROW_BATCH_FLUSH_MS = 30 };

typedef wchar_t RowCells[OBJECT_COLUMN_COUNT][COLUMN_TEXT_CHARS];

struct ObjectRowBatch {
    long slot;
    LONG generation; // AppState.objectListGeneration when the listing began
    int firstRow;    // row number of cells[0]
    int count;
    RowCells cells[ROW_BATCH_ROWS];
};

struct RowBatcher {
    ObjectRowBatch *batch; // being filled; null when no memory could be had
    long slot;
    LONG generation;
    int nextRow;
    DWORD lastFlush;
};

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

static void formatObjectRow(CK_OBJECT_HANDLE handle, const ObjectRecord *record, RowCells cells) {
    char narrow[COLUMN_TEXT_CHARS];
    for (int column = 0; column < OBJECT_COLUMN_COUNT; ++column) {
        wchar_t *out = cells[column];
        if (column == COL_LABEL) {
            labelText(record, out);
            continue;
        }
        const wchar_t *fixed = objectColumnText(record, handle, column, narrow);
        if (fixed != nullptr) {
            wcsncpy(out, fixed, COLUMN_TEXT_CHARS - 1);
            out[COLUMN_TEXT_CHARS - 1] = 0;
            continue;
        }
        size_t n = mbstowcs(out, narrow, COLUMN_TEXT_CHARS - 1);
        out[n == (size_t)-1 ? 0 : n] = 0;
    }
}

// The list still belongs to this listing: not emptied since it began, and its
// token still the selected one.
static bool listingStillCurrent(long slot, LONG generation) {
    return generation == AppState.objectListGeneration && slot == AppState.currentSlot;
}

static ObjectRowBatch *newRowBatch(RowBatcher *batcher) {
    ObjectRowBatch *batch = (ObjectRowBatch *)malloc(sizeof(ObjectRowBatch));
    if (batch != nullptr) {
        batch->slot = batcher->slot;
        batch->generation = batcher->generation;
        batch->firstRow = batcher->nextRow;
        batch->count = 0;
    }
    return batch;
}

// Hands the pending rows to the UI thread. `wait`: until they are in the list
// (the last batch, and the rows before a failure message).
static void flushRowBatch(RowBatcher *batcher, bool wait) {
    ObjectRowBatch *batch = batcher->batch;
    if (batch != nullptr && batch->count > 0) {
        HWND window = GetParent(AppState.objectListView);
        batcher->nextRow += batch->count;
        if (wait) {
            SendMessageW(window, WM_OBJECT_ROW_BATCH, 0, (LPARAM)batch);
            batch->count = 0;
            batch->firstRow = batcher->nextRow;
        } else {
            // The UI thread frees a batch handed over this way. Sent messages
            // from one thread are handled in order, so the last, waited-for
            // batch never overtakes this one.
            if (!SendNotifyMessageW(window, WM_OBJECT_ROW_BATCH_HANDED, 0, (LPARAM)batch))
                free(batch);
            batcher->batch = newRowBatch(batcher);
        }
    }
    batcher->lastFlush = GetTickCount();
}

static bool queueObjectRow(void *context, int row, CK_OBJECT_HANDLE handle, const ObjectRecord *record) {
    RowBatcher *batcher = (RowBatcher *)context;
    (void)row; // rows arrive in order
    if (!listingStillCurrent(batcher->slot, batcher->generation) || batcher->batch == nullptr)
        return false;
    ObjectRowBatch *batch = batcher->batch;
    formatObjectRow(handle, record, batch->cells[batch->count]);
    ++batch->count;
    if (batch->count == ROW_BATCH_ROWS || GetTickCount() - batcher->lastFlush >= ROW_BATCH_FLUSH_MS)
        flushRowBatch(batcher, false);
    return batcher->batch != nullptr;
}

static void showListingFailure(void *context, int failure) {
    // The rows read before the failure are in the list before the message.
    flushRowBatch((RowBatcher *)context, true);
    showMessageBox(nullptr, L"General error occured!\r\n",
                   failure == FAILURE_FIND ? L"Find object error" : L"Read object error", MB_ICONERROR);
}

static void insertRowCells(int row, RowCells cells) {
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.mask = LVIF_TEXT;
    item.iItem = row;
    for (int column = 0; column < OBJECT_COLUMN_COUNT; ++column) {
        item.iSubItem = column;
        item.pszText = cells[column];
        // Column 0 creates the row; the others fill it.
        SendMessageW(AppState.objectListView, column == 0 ? LVM_INSERTITEMW : LVM_SETITEMW, 0, (LPARAM)&item);
    }
}

LRESULT insertObjectRowBatch(LPARAM parameter) {
    const ObjectRowBatch *batch = (const ObjectRowBatch *)parameter;
    // The list was emptied, or another token selected, since the listing
    // began: its rows would stand beside (or for) other objects. Refuse them.
    if (!listingStillCurrent(batch->slot, batch->generation) ||
        SendMessageW(AppState.objectListView, LVM_GETITEMCOUNT, 0, 0) != batch->firstRow)
        return 0;
    AppState.objectListSlot = batch->slot;
    // Drawing is held off while the batch goes in: otherwise the list redraws
    // on every insertion. One repaint follows.
    HWND list = AppState.objectListView;
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    for (int i = 0; i < batch->count; ++i)
        insertRowCells(batch->firstRow + i, (RowCells &)batch->cells[i]);
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, FALSE);
    return 1;
}

LRESULT insertHandedObjectRowBatch(LPARAM parameter) {
    LRESULT inserted = insertObjectRowBatch(parameter);
    free((void *)parameter);
    return inserted;
}

void noteObjectListCleared() { InterlockedIncrement(&AppState.objectListGeneration); }

int listObjects(int slot) {
    RowBatcher batcher;
    batcher.slot = slot;
    batcher.generation = AppState.objectListGeneration;
    batcher.nextRow = 0;
    batcher.lastFlush = GetTickCount();
    batcher.batch = newRowBatch(&batcher);
    ListingSink sink = {&batcher, queueObjectRow, showListingFailure};
    int result = listTokenObjects(AppState.functionList, AppState.sessions[slot], AppState.objectHandles,
                                  objectRowCapacity(), &sink);
    flushRowBatch(&batcher, true);
    free(batcher.batch);
    return result == LISTING_STOPPED ? LISTING_DONE : result;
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
    // The buttons follow the token selected now: the watcher may have moved
    // the selection to a token inserted while the listing ran.
    CK_RV rv = restoreButtonsAfterWorker();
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
