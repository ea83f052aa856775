#include "slot_watcher.h"

#include <string.h>

#include "app_state.h"
#include "panel_rules.h"
#include "seams.h"
#include "window_thread.h"
#include "token_panel.h"
#include "token_text.h"

// A failing wait that returns sooner than this did not block: the module
// cannot wait for events, so asking again at once would spin.
static const DWORD kImmediateFailureMs = 50;
static const DWORD kPollIntervalMs = 1000;
static const DWORD kEventPauseMs = 15;
static const DWORD kMaxBackoffMs = 1000;

static volatile LONG stopRequested = 0;
static HANDLE wakeEvent = nullptr;
static HANDLE watcherThread = nullptr;

// Pauses like Sleep, but a stop request ends the pause. False: stop now.
static bool pauseWatcher(DWORD ms) {
    if (wakeEvent != nullptr)
        WaitForSingleObject(wakeEvent, ms);
    else
        Sleep(ms);
    return stopRequested == 0;
}

static void onTokenInserted(CK_SLOT_ID slot, CK_TOKEN_INFO *info) {
    CK_FUNCTION_LIST *p11 = AppState.functionList;
    int row = (int)slot;
    InterlockedIncrement(&AppState.tokenChanges[slot]);
    AppState.policySupported[slot] = tokenPolicySupported(info);
    setSlotRowLabel(info->label, row);
    clearListView(AppState.tokenInfoListView);
    showTokenInfo(slot, info);
    selectSlotRow(row);
    clearListView(AppState.objectListView);
    AppState.currentSlot = (long)slot;
    if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                           &AppState.sessions[slot]) != CKR_OK &&
        tokenInitialized(info)) // a token never initialised takes no session; nothing failed
        showProgramBox(L"Open session failed\r\n", L"PKCS#11 error", MB_OK | MB_ICONERROR);
    CK_SESSION_INFO session;
    memset(&session, 0, sizeof session);
    if (p11->C_GetSessionInfo(AppState.sessions[slot], &session) == CKR_OK)
        updateButtonStates(slot, session.state);
    else
        session.state = 0; // a failed lookup reads as nobody logged in
    setLoginStatusText(session.state, row);
    EnableWindow(AppState.objectListView, TRUE);
}

static void onTokenRemoved(CK_SLOT_ID slot) {
    CK_FUNCTION_LIST *p11 = AppState.functionList;
    InterlockedIncrement(&AppState.tokenChanges[slot]);
    setSlotRowLabel(nullptr, (int)slot);
    setLoginStatusText((CK_ULONG)-1, (int)slot);

    CK_ULONG count = MAX_SLOTS;
    // A failed refill leaves nothing trustworthy in the list: treat it as empty
    // rather than select a row from stale or partly written entries.
    if (p11->C_GetSlotList(CK_TRUE, AppState.slotList, &count) != CKR_OK || count > MAX_SLOTS)
        count = 0;
    CK_ULONG first = 0;
    while (first < count && !slotIdUsable(AppState.slotList[first]))
        ++first;

    if (first == count) {
        clearListView(AppState.tokenInfoListView);
        disableTokenButtons();
        if (AppState.adminMode)
            disableAdminButtons();
        clearListView(AppState.objectListView);
        EnableWindow(AppState.objectListView, FALSE);
        return;
    }
    if (selectedSlotRow() < 0)
        return;
    CK_SLOT_ID next = AppState.slotList[first];
    selectSlotRow((int)next);
    AppState.currentSlot = (long)next;
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    p11->C_GetTokenInfo(next, &info);
    clearListView(AppState.tokenInfoListView);
    showTokenInfo(next, &info);
    CK_SESSION_INFO session;
    memset(&session, 0, sizeof session);
    if (p11->C_GetSessionInfo(AppState.sessions[next], &session) == CKR_OK)
        updateButtonStates(next, session.state);
}

// The token in the slot still has the session the program opened for it.
static bool sessionStillOpen(CK_SLOT_ID slot) {
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    return AppState.functionList->C_GetSessionInfo(AppState.sessions[slot], &info) == CKR_OK &&
           info.slotID == slot;
}

// Any token read failure counts as removal. Returns 1 for an insertion.
// wasPresent is what the watcher last knew of the slot. A change that was
// already handled (a poll round saw it before the module reported it) is not
// handled again: an insertion whose token still has its open session, or a
// removal of a slot already empty. A token taken out and put back in between
// has lost its session, so it is handled as the insertion it is.
static unsigned char handleSlotEvent(CK_SLOT_ID slot, unsigned char wasPresent) {
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    if (AppState.functionList->C_GetTokenInfo(slot, &info) == CKR_OK) {
        if (!(wasPresent && sessionStillOpen(slot)))
            onTokenInserted(slot, &info);
        return 1;
    }
    if (wasPresent)
        onTokenRemoved(slot);
    return 0;
}

// The watcher only notices changes; the window's thread handles each one
// (the panel, the selection and the buttons are the window's). The watcher
// waits until it has, so that it knows what the slot holds now; a stop
// request drops an event not yet handled.
struct SlotEvent {
    CK_SLOT_ID slot;
    unsigned char wasPresent;
    unsigned char present;
};

static void handleSlotEventHere(void *context) {
    SlotEvent *event = (SlotEvent *)context;
    event->present = handleSlotEvent(event->slot, event->wasPresent);
}

static unsigned char reportSlotEvent(CK_SLOT_ID slot, unsigned char wasPresent) {
    SlotEvent event = {slot, wasPresent, wasPresent};
    runOnWindowThread(handleSlotEventHere, &event, wakeEvent);
    return event.present;
}

// One round of watching without blocking waits: wait a second, then handle each
// slot whose presence differs from what was last seen. `known` takes the list's
// view afterwards, so a slot is handled once per change, never once per round.
static bool pollRound(unsigned char *known) {
    if (!pauseWatcher(kPollIntervalMs))
        return false;
    CK_SLOT_ID list[MAX_SLOTS];
    CK_ULONG count = MAX_SLOTS;
    if (AppState.functionList->C_GetSlotList(CK_TRUE, list, &count) != CKR_OK || count > MAX_SLOTS)
        return true;
    CK_SLOT_ID changed[MAX_SLOTS];
    int n = slotPresenceChanges(known, list, count, changed);
    for (int i = 0; i < n; ++i) {
        reportSlotEvent(changed[i], known[changed[i]]);
        if (!pauseWatcher(kEventPauseMs))
            return false;
    }
    // A token taken out and another put in between two rounds leaves the
    // slot present both times: its lost session tells the change.
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SLOT_ID slot = list[i];
        bool handled = false;
        for (int j = 0; j < n; ++j)
            handled = handled || changed[j] == slot;
        if (handled || !slotIdUsable(slot) || !known[slot] || AppState.sessions[slot] == CK_INVALID_HANDLE ||
            sessionStillOpen(slot))
            continue;
        reportSlotEvent(slot, 1);
        if (!pauseWatcher(kEventPauseMs))
            return false;
    }
    slotPresenceFlags(list, count, known);
    return true;
}

// The occupied slots the watcher starts from (see startSlotWatcher).
static unsigned char startingSlots[MAX_SLOTS];

DWORD WINAPI slotWatcher(LPVOID) {
    CK_FUNCTION_LIST *p11 = AppState.functionList;
    unsigned char known[MAX_SLOTS];
    memcpy(known, startingSlots, sizeof known);
    bool neverBlocks = false;
    DWORD backoff = 0;
    while (stopRequested == 0) {
        if (neverBlocks) {
            if (!pollRound(known))
                break;
            continue;
        }
        CK_SLOT_ID slot = 0;
        DWORD started = GetTickCount();
        CK_RV rv = p11->C_WaitForSlotEvent(0, &slot, nullptr);
        if (stopRequested != 0)
            break;
        if (rv == CKR_OK) {
            backoff = 0;
            if (slotIdUsable(slot))
                known[slot] = reportSlotEvent(slot, known[slot]);
            if (!pauseWatcher(kEventPauseMs))
                break;
        } else if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
            neverBlocks = true;
        } else if (GetTickCount() - started < kImmediateFailureMs) {
            // Failed without blocking: watch by comparing lists for a round,
            // then see whether the module can wait again.
            if (!pollRound(known))
                break;
        } else {
            backoff = backoff == 0 ? kEventPauseMs : backoff * 2;
            if (backoff > kMaxBackoffMs)
                backoff = kMaxBackoffMs;
            if (!pauseWatcher(backoff))
                break;
        }
    }
    return 0;
}

void startSlotWatcher(const CK_SLOT_ID *occupied, CK_ULONG count) {
    slotPresenceFlags(occupied, count, startingSlots);
    if (wakeEvent == nullptr)
        wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    else
        ResetEvent(wakeEvent);
    InterlockedExchange(&stopRequested, 0);
    watcherThread = CreateThread(nullptr, 0, slotWatcher, nullptr, 0, nullptr);
}

void requestSlotWatcherStop() {
    InterlockedExchange(&stopRequested, 1);
    if (wakeEvent != nullptr)
        SetEvent(wakeEvent);
}

bool waitSlotWatcherStopped(DWORD timeoutMs) {
    if (watcherThread == nullptr)
        return true;
    if (WaitForSingleObject(watcherThread, timeoutMs) != WAIT_OBJECT_0)
        return false;
    CloseHandle(watcherThread);
    watcherThread = nullptr;
    return true;
}
