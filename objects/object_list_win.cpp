// "Display objects": the command, the listing worker and the rows it adds.
#include "object_browser.h"

#include <commctrl.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app_state.h"
#include "panel_rules.h"
#include "object_reader.h"
#include "object_rules.h"
#include "seams.h"
#include "window_thread.h"
#include "token_module.h"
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
// At most one handed batch is in flight: while the UI thread has not yet
// inserted it, the worker keeps filling the next one and waits only when that
// one is full. Batches never queue up behind each other, so any other message
// for the UI thread waits for one batch at most.
enum { ROW_BATCH_ROWS = 64, ROW_BATCH_FLUSH_MS = 30, ROW_BATCH_WAIT_SLICE_MS = 250 };

typedef wchar_t RowCells[OBJECT_COLUMN_COUNT][COLUMN_TEXT_CHARS];

struct ObjectRowBatch {
    HANDLE inserted; // signalled by the UI thread once it is done with a handed
                     // batch
    long slot;
    LONG generation; // AppState.objectListGeneration when the listing began
    int firstRow;    // row number of cells[0]
    int count;
    RowCells cells[ROW_BATCH_ROWS];
};

struct RowBatcher {
    ObjectRowBatch *batch; // being filled; null when no memory could be had
    HANDLE inserted;       // auto-reset; set when the batch in flight is done with
    bool inFlight;         // a handed batch the UI thread has not yet taken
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
        batch->inserted = batcher->inserted;
        batch->slot = batcher->slot;
        batch->generation = batcher->generation;
        batch->firstRow = batcher->nextRow;
        batch->count = 0;
    }
    return batch;
}

// Waits until the UI thread is done with the batch in flight. False when the
// main window went away meanwhile (its pending messages, and the batch, are
// gone with it).
static bool waitForBatchInFlight(RowBatcher *batcher, HWND window) {
    while (batcher->inFlight) {
        if (WaitForSingleObject(batcher->inserted, ROW_BATCH_WAIT_SLICE_MS) == WAIT_OBJECT_0)
            batcher->inFlight = false;
        else if (!IsWindow(window))
            return false;
    }
    return true;
}

// Hands the pending rows to the UI thread. `wait`: until they are in the list
// (the last batch, and the rows before a failure message), together with a
// batch still in flight: with no rows pending, the last rows may have left as
// a handed batch, and the listing is not over before they are in.
static void flushRowBatch(RowBatcher *batcher, bool wait) {
    ObjectRowBatch *batch = batcher->batch;
    if (wait && (batch == nullptr || batch->count == 0))
        waitForBatchInFlight(batcher, GetParent(AppState.objectListView));
    if (batch != nullptr && batch->count > 0) {
        HWND window = GetParent(AppState.objectListView);
        batcher->nextRow += batch->count;
        if (wait) {
            // Sent messages from one thread are handled in order, so this
            // batch never overtakes the one in flight.
            SendMessageW(window, WM_OBJECT_ROW_BATCH, 0, (LPARAM)batch);
            batcher->inFlight = false;
            batch->count = 0;
            batch->firstRow = batcher->nextRow;
        } else {
            // The UI thread frees a batch handed over this way.
            batcher->inFlight = SendNotifyMessageW(window, WM_OBJECT_ROW_BATCH_HANDED, 0, (LPARAM)batch) != FALSE;
            if (!batcher->inFlight)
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
    if (batcher->inFlight && WaitForSingleObject(batcher->inserted, 0) == WAIT_OBJECT_0)
        batcher->inFlight = false;
    bool full = batch->count == ROW_BATCH_ROWS;
    if (full && !waitForBatchInFlight(batcher, GetParent(AppState.objectListView)))
        return false;
    if (!batcher->inFlight && (full || GetTickCount() - batcher->lastFlush >= ROW_BATCH_FLUSH_MS))
        flushRowBatch(batcher, batcher->inserted == nullptr);
    return batcher->batch != nullptr;
}

static void showListingFailure(void *context, int failure) {
    // The rows read before the failure are in the list before the message.
    flushRowBatch((RowBatcher *)context, true);
    showProgramBox(L"General error occured!\r\n",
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

// Drawing is held off while a batch goes in, in two ways: the list's own
// switch (otherwise it lays out and redraws on every insertion) and the
// window's (otherwise switching the list back on redraws its scroll bars at
// once, which costs more under Wine than the whole batch). Hiding the window
// from drawing validates it and its header, so what was waiting to be painted
// is noted and asked for again.
struct HeldDrawing {
    HRGN pending;       // the list's update region before; null if none could be had
    bool headerPending; // the header had something to paint
    bool windowShown;   // WS_VISIBLE was set: only then is it cleared and set again
    bool rowsVisible;   // the batch's first row falls within the visible page
    LONG style;         // WS_VSCROLL / WS_HSCROLL before the batch
};

static void holdListDrawing(HWND list, int firstRow, HeldDrawing *held) {
    LRESULT top = SendMessageW(list, LVM_GETTOPINDEX, 0, 0);
    LRESULT perPage = SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0);
    HWND header = (HWND)SendMessageW(list, LVM_GETHEADER, 0, 0);
    held->rowsVisible = firstRow <= top + perPage;
    held->style = GetWindowLongW(list, GWL_STYLE);
    held->windowShown = (held->style & WS_VISIBLE) != 0;
    held->headerPending = header != nullptr && GetUpdateRect(header, nullptr, FALSE);
    held->pending = CreateRectRgn(0, 0, 0, 0);
    if (held->pending != nullptr && GetUpdateRgn(list, held->pending, FALSE) == ERROR)
        SetRectRgn(held->pending, 0, 0, 0, 0);
    if (held->windowShown)
        DefWindowProcW(list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
}

// The scroll bars lie outside the client area: a region of the window's
// whole rectangle less the client, in client coordinates, with RDW_FRAME.
static void invalidateScrollBars(HWND list) {
    RECT window, client;
    GetWindowRect(list, &window);
    MapWindowPoints(HWND_DESKTOP, list, (POINT *)&window, 2);
    GetClientRect(list, &client);
    HRGN frame = CreateRectRgnIndirect(&window);
    HRGN inside = CreateRectRgnIndirect(&client);
    if (frame != nullptr && inside != nullptr && CombineRgn(frame, frame, inside, RGN_DIFF) != ERROR)
        RedrawWindow(list, nullptr, frame, RDW_INVALIDATE | RDW_FRAME);
    else
        RedrawWindow(list, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME);
    if (frame != nullptr)
        DeleteObject(frame);
    if (inside != nullptr)
        DeleteObject(inside);
}

// Only what changed is painted again: the new rows where they can be seen,
// the scroll bar, and whatever was waiting to be painted before. The rows
// already on screen are not drawn again (under Wine a whole page of rows
// costs tens of milliseconds).
static void releaseListDrawing(HWND list, int firstRow, HeldDrawing *held) {
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    if (held->windowShown) {
        DefWindowProcW(list, WM_SETREDRAW, TRUE, 0);
        ValidateRect(list, nullptr);
        if (held->pending != nullptr)
            InvalidateRgn(list, held->pending, TRUE);
        HWND header = (HWND)SendMessageW(list, LVM_GETHEADER, 0, 0);
        if (held->headerPending && header != nullptr)
            InvalidateRect(header, nullptr, TRUE);
        if (held->rowsVisible) {
            RECT rows, client;
            GetClientRect(list, &client);
            rows.left = LVIR_BOUNDS;
            if (SendMessageW(list, LVM_GETITEMRECT, firstRow, (LPARAM)&rows)) {
                client.top = rows.top > client.top ? rows.top : client.top;
            }
            InvalidateRect(list, &client, TRUE);
        }
        // A scroll bar that came or went changed the frame: it is painted
        // with the frame. Otherwise the vertical bar is drawn again at once,
        // which costs less under Wine than a paint of the frame.
        if (((GetWindowLongW(list, GWL_STYLE) ^ held->style) & (WS_VSCROLL | WS_HSCROLL)) != 0) {
            invalidateScrollBars(list);
        } else {
            SCROLLINFO bar;
            memset(&bar, 0, sizeof bar);
            bar.cbSize = sizeof bar;
            bar.fMask = SIF_ALL;
            if (GetScrollInfo(list, SB_VERT, &bar))
                SetScrollInfo(list, SB_VERT, &bar, TRUE);
        }
    }
    if (held->pending != nullptr)
        DeleteObject(held->pending);
}

LRESULT insertObjectRowBatch(LPARAM parameter) {
    const ObjectRowBatch *batch = (const ObjectRowBatch *)parameter;
    // The list was emptied, or another token selected, since the listing
    // began: its rows would stand beside (or for) other objects. Refuse them.
    if (!listingStillCurrent(batch->slot, batch->generation) ||
        SendMessageW(AppState.objectListView, LVM_GETITEMCOUNT, 0, 0) != batch->firstRow)
        return 0;
    AppState.objectListSlot = batch->slot;
    HWND list = AppState.objectListView;
    HeldDrawing held;
    holdListDrawing(list, batch->firstRow, &held);
    for (int i = 0; i < batch->count; ++i)
        insertRowCells(batch->firstRow + i, (RowCells &)batch->cells[i]);
    releaseListDrawing(list, batch->firstRow, &held);
    return 1;
}

LRESULT insertHandedObjectRowBatch(LPARAM parameter) {
    LRESULT inserted = insertObjectRowBatch(parameter);
    HANDLE done = ((const ObjectRowBatch *)parameter)->inserted;
    free((void *)parameter);
    // The worker may hand over its next batch (the event outlives the batch:
    // the worker closes it only after its last, waited-for batch).
    SetEvent(done);
    return inserted;
}

void noteObjectListCleared() { InterlockedIncrement(&AppState.objectListGeneration); }

int listObjects(int slot) {
    RowBatcher batcher;
    batcher.slot = slot;
    batcher.generation = AppState.objectListGeneration;
    batcher.nextRow = 0;
    batcher.lastFlush = GetTickCount();
    batcher.inFlight = false;
    // Without the event every batch is waited for: slower, still right.
    batcher.inserted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    batcher.batch = newRowBatch(&batcher);
    ListingSink sink = {&batcher, queueObjectRow, showListingFailure};
    int result = moduleListTokenObjects(AppState.functionList, AppState.sessions[slot], AppState.objectHandles,
                                  objectRowCapacity(), &sink);
    // Every row is in the list before the listing ends: the event is closed
    // only when no handed batch can still signal it.
    flushRowBatch(&batcher, true);
    free(batcher.batch);
    if (batcher.inserted != nullptr)
        CloseHandle(batcher.inserted);
    return result == LISTING_STOPPED ? LISTING_DONE : result;
}

// The end of a listing, on the window's thread. The buttons follow the token
// selected now: the watcher may have moved the selection to a token inserted
// while the listing ran.
static void endListingHere(void *result) { *(CK_RV *)result = releaseControlsAfterWorker(false); }

DWORD WINAPI listObjectsWorker(LPVOID parameter) {
    int slot = (int)(INT_PTR)parameter;
    if (listObjects(slot) != 0) {
        // A search that could not start may be one still open on the session;
        // closing it lets the next listing start.
        AppState.functionList->C_FindObjectsFinal(AppState.sessions[slot]);
    }
    CK_RV rv = CKR_OK;
    runOnWindowThread(endListingHere, &rv);
    return (DWORD)rv;
}

bool startListing(int slot) {
    holdControlsForWorker(false);
    if (startWorker(listObjectsWorker, (LPVOID)(INT_PTR)slot))
        return true;
    CK_RV ignored;
    endListingHere(&ignored);
    return false;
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
        showProgramBox(L"Only public objects are visible.\nTo see all token "
                       L"objects, please login to token.\n\r",
                       L"User not logged in", MB_ICONWARNING);
        AppState.publicWarningPending = 0;
    }

    startListing(slot);
}
