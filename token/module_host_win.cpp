// The module host seen from the program: starting QuenvarModuleHost.exe with a
// private channel, carrying each call to it and its answer back, waiting so
// that the window never stops answering, offering to stop a wait that lasts,
// and starting a new host when one ends.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <deque>
#include <map>
#include <vector>

#include "app_state.h"
#include "slot_watcher.h"
#include "host_client.h"
#include "host_pipe_win.h"
#include "host_protocol.h"
#include "seams.h"
#include "settings_win.h"
#include "token_module.h"
#include "token_panel.h"
#include "window_thread.h"

namespace {

// Times in milliseconds: the wait cursor after 2 s, the stop offer after 10 s, and 30 ms slices
// between checks while a call waits. WM_HOST_ENDED carries in lParam whether a new host was
// started.
enum {
    WAIT_CURSOR_MS = 2000,
    OFFER_STOP_MS = 10000,
    WAIT_SLICE_MS = 30,
    WM_HOST_ENDED = WM_APP + 40, // wParam: 1 when the user stopped waiting
    TIMER_SLOW_CALLS = 1,
    ID_STOP_WAITING = 1001,
    ID_KEEP_WAITING = 1002,
    ID_CALL_TEXT = 1003
};

// One call in flight. It lives on the caller's stack inside hostExchange, and the pending map
// points to it only while the call waits. The reader thread fills parts and final under stateLock
// and signals arrived.
struct Pending {
    uint32_t call;
    uint32_t operation;
    HANDLE arrived; // auto-reset: a part came, or the call ended
    // Non-final parts in the order they came, handed to the caller one at a time.
    std::deque<std::vector<unsigned char>> parts;
    std::vector<unsigned char> final;
    // Set once the final part came or failPending ended the call; with failed, it tells
    // waitForAnswer how the call ended.
    bool finished;
    bool failed;
    bool userWaits;
    bool offered; // the stop was offered (or declined) once for this call
    // GetTickCount at the start. Elapsed time is taken by unsigned subtraction, so a wrap of the
    // tick count still gives the right difference.
    DWORD started;
};

// stateLock guards pending, nextCall and every Pending's fields. writeLock keeps whole frames from
// interleaving on the request pipe and guards its closing at shutdown.
CRITICAL_SECTION stateLock;
CRITICAL_SECTION writeLock;
HANDLE hostProcess = nullptr;
HANDLE toHost = nullptr;
HANDLE fromHost = nullptr;
HANDLE hostReady = nullptr; // set while a host is running and initialised
// Raised by restartHost for each new host and read through the channel's generation entry.
volatile LONG generation = 1;
// Set by the stop offer just before it terminates the host. The reader reads and clears it so the
// window learns the end was the user's.
volatile LONG stoppedByUser = 0;
volatile LONG shuttingDown = 0;
// Call number 0 is left to privateExchange, so the counter skips it when it wraps.
uint32_t nextCall = 1;
std::map<uint32_t, Pending *> pending;
DWORD windowThread = 0;
HWND notifyWindow = nullptr;
wchar_t hostPath[MAX_PATH];
bool offerOpen = false;
bool hostInUse = false;

// Starts a host with two pipes; only the host's ends are inheritable, and
// they are handed to it alone (the other end of each stays ours).
bool startHostProcess() {
    // bInheritHandle TRUE makes all four pipe ends inheritable at first; the two ends kept in this
    // process lose that flag just below.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE requestRead = nullptr, requestWrite = nullptr, answerRead = nullptr, answerWrite = nullptr;
    if (!CreatePipe(&requestRead, &requestWrite, &inherit, 1 << 16))
        return false;
    if (!CreatePipe(&answerRead, &answerWrite, &inherit, 1 << 16)) {
        CloseHandle(requestRead);
        CloseHandle(requestWrite);
        return false;
    }
    SetHandleInformation(requestWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(answerRead, HANDLE_FLAG_INHERIT, 0);

    wchar_t commandLine[MAX_PATH + 80];
    // The host learns its pipe ends as handle values on its command line; inherited handles keep
    // the same values in the child.
    _snwprintf(commandLine, sizeof commandLine / sizeof commandLine[0], L"\"%ls\" --channel %llu %llu", hostPath,
               (unsigned long long)(ULONG_PTR)requestRead, (unsigned long long)(ULONG_PTR)answerWrite);
    commandLine[sizeof commandLine / sizeof commandLine[0] - 1] = 0;

    STARTUPINFOEXW startup;
    memset(&startup, 0, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    SIZE_T size = 0;
    // This first call only reports the size needed for one attribute, so its result is not
    // checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size > 0 ? size : 64);
    LPPROC_THREAD_ATTRIBUTE_LIST list = (LPPROC_THREAD_ATTRIBUTE_LIST)attributes.data();
    HANDLE inherited[2] = {requestRead, answerWrite};
    DWORD flags = CREATE_NO_WINDOW;
    // The handle list makes the child inherit only these two handles rather than every inheritable
    // handle of this process. If the list cannot be built, the process starts with plain
    // inheritance.
    if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                  nullptr)) {
        startup.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof process);
    BOOL started = CreateProcessW(hostPath, commandLine, nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                  &startup.StartupInfo, &process);
    if (startup.lpAttributeList != nullptr)
        DeleteProcThreadAttributeList(list);
    // The child has its own copies now. Closing ours means a read on answerRead fails once the
    // host ends, instead of waiting forever.
    CloseHandle(requestRead);
    CloseHandle(answerWrite);
    if (!started) {
        CloseHandle(requestWrite);
        CloseHandle(answerRead);
        return false;
    }
    CloseHandle(process.hThread);
    hostProcess = process.hProcess;
    toHost = requestWrite;
    fromHost = answerRead;
    return true;
}

// One request and its final answer, read right here: used while no other
// call can be under way (a host just started, before it is handed out).
bool privateExchange(uint32_t operation, std::vector<unsigned char> *answer) {
    // Uses call number 0, which hostExchange never hands out. Frames of any other call are read
    // and dropped.
    std::vector<unsigned char> frame;
    frameMessage(&frame, 0, operation, std::vector<unsigned char>());
    if (!writePipe(toHost, frame.data(), frame.size()))
        return false;
    for (;;) {
        unsigned char header[HOST_FRAME_HEADER];
        uint32_t length = 0, call = 0, part = 0;
        if (!readPipe(fromHost, header, sizeof header) || !readFrameHeader(header, &length, &call, &part))
            return false;
        // Each frame overwrites answer; when this returns true, only the final frame of call 0
        // remains in it.
        answer->resize(length);
        if (length > 0 && !readPipe(fromHost, answer->data(), length))
            return false;
        if (call == 0 && part == PART_FINAL)
            return true;
    }
}

// Leaves all three handles null; hostExchange treats a null process and a null request pipe as a
// host that is gone.
void closeHost() {
    if (toHost != nullptr)
        CloseHandle(toHost);
    if (fromHost != nullptr)
        CloseHandle(fromHost);
    if (hostProcess != nullptr)
        CloseHandle(hostProcess);
    toHost = fromHost = hostProcess = nullptr;
}

// Every call still waiting ends with an error: its host is gone.
void failPending() {
    // Each waiter is woken with failed set. The map is emptied, so later frames for these numbers
    // find no call and are dropped.
    EnterCriticalSection(&stateLock);
    for (auto &entry : pending) {
        entry.second->finished = true;
        entry.second->failed = true;
        SetEvent(entry.second->arrived);
    }
    pending.clear();
    LeaveCriticalSection(&stateLock);
}

// A new host after one ended: initialised again before any call reaches it.
bool restartHost() {
    // The generation rises, and the sessions are forgotten, only once the new host has answered
    // OP_INITIALIZE.
    closeHost();
    if (!startHostProcess())
        return false;
    std::vector<unsigned char> answer;
    if (!privateExchange(OP_INITIALIZE, &answer))
        return false;
    InterlockedIncrement(&generation);
    forgetHostSessions();
    return true;
}

// The single reader of the answer pipe, on its own thread. It routes each frame to the Pending of
// its call number under stateLock, and handles the host's end when a read fails. Frames of calls
// no longer in the map are dropped.
DWORD WINAPI readAnswers(LPVOID) {
    for (;;) {
        unsigned char header[HOST_FRAME_HEADER];
        uint32_t length = 0, call = 0, part = 0;
        bool good = readPipe(fromHost, header, sizeof header) && readFrameHeader(header, &length, &call, &part);
        std::vector<unsigned char> body;
        if (good) {
            body.resize(length);
            good = length == 0 || readPipe(fromHost, body.data(), length);
        }
        if (good) {
            EnterCriticalSection(&stateLock);
            auto it = pending.find(call);
            if (it != pending.end()) {
                Pending *p = it->second;
                // The final part takes the call out of the map, so any later frame with the same
                // number finds nothing.
                if (part == PART_FINAL) {
                    p->final.swap(body);
                    p->finished = true;
                    pending.erase(it);
                } else {
                    p->parts.push_back(std::move(body));
                }
                SetEvent(p->arrived);
            }
            LeaveCriticalSection(&stateLock);
            continue;
        }
        // The host ended: it crashed, called exit, or was stopped.
        ResetEvent(hostReady);
        if (hostProcess != nullptr) {
            // Makes sure the old process is gone before its handles close and a new one starts;
            // the wait is bounded at 5 seconds.
            TerminateProcess(hostProcess, 1);
            WaitForSingleObject(hostProcess, 5000);
        }
        failPending();
        // At shutdown the channel was closed on purpose, so no new host is started.
        if (shuttingDown)
            return 0;
        bool byUser = InterlockedExchange(&stoppedByUser, 0) != 0;
        // restartHost runs on this thread, so the loop goes on reading the new host's fromHost.
        bool restarted = restartHost();
        if (restarted)
            SetEvent(hostReady);
        if (notifyWindow != nullptr)
            PostMessageW(notifyWindow, WM_HOST_ENDED, byUser ? 1 : 0, restarted ? 1 : 0);
        if (!restarted)
            return 0;
    }
}

// ---- waiting --------------------------------------------------------------------

// The window's thread keeps its sent messages and its painting flowing while
// it waits; input waits in the queue until the call is over, so that no other
// command starts inside this one.
void pumpWhileWaiting() {
    MSG message;
    // PM_QS_SENDMESSAGE | PM_QS_PAINT removes only sent and paint messages; keyboard and mouse
    // input stays queued.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE | PM_QS_SENDMESSAGE | PM_QS_PAINT)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void checkSlowCalls();

// The channel's idle entry. On the window's thread it waits up to 1 ms for sent or paint messages
// and handles them; on other threads it does nothing.
void waitIdle(void *) {
    if (GetCurrentThreadId() == windowThread) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_SENDMESSAGE | QS_PAINT);
        pumpWhileWaiting();
    }
}

// CKR_OK after the final part went to onPart, or CKR_DEVICE_ERROR when failPending ended the call.
// Waking at least every 30 ms lets the cursor and the stop offer be checked even while no part
// comes.
CK_RV waitForAnswer(Pending *p, HostPart onPart, void *partContext) {
    bool onWindowThread = GetCurrentThreadId() == windowThread;
    bool cursorShown = false;
    for (;;) {
        // On the window's thread, WAIT_OBJECT_0 + 1 means a sent or paint message arrived rather
        // than a part.
        DWORD woke = onWindowThread
                         ? MsgWaitForMultipleObjects(1, &p->arrived, FALSE, WAIT_SLICE_MS, QS_SENDMESSAGE | QS_PAINT)
                         : WaitForSingleObject(p->arrived, WAIT_SLICE_MS);
        if (onWindowThread && woke == WAIT_OBJECT_0 + 1)
            pumpWhileWaiting();
        // Parts are handed over here, on the caller's thread, never on the
        // reader's: a sink that waits for the window holds up no other call.
        for (;;) {
            std::vector<unsigned char> part;
            bool finished;
            EnterCriticalSection(&stateLock);
            // Counts as finished only once every queued part was handed over, so rows never get
            // lost behind the final part. With parts A and B queued and the final in: pass one
            // hands A, pass two hands B, pass three finds the queue empty and finishes.
            finished = p->finished && p->parts.empty();
            if (!p->parts.empty()) {
                part.swap(p->parts.front());
                p->parts.pop_front();
            }
            LeaveCriticalSection(&stateLock);
            // An empty body is treated as no part at all: the inner loop breaks on it.
            if (!part.empty() && onPart != nullptr)
                onPart(partContext, PART_ROWS, part.data(), part.size());
            if (finished) {
                if (cursorShown)
                    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
                if (p->failed)
                    return CKR_DEVICE_ERROR;
                // The reader no longer touches p->final here, because the call left the map when
                // the final part came.
                onPart(partContext, PART_FINAL, p->final.data(), p->final.size());
                return CKR_OK;
            }
            if (part.empty())
                break;
        }
        // Only the window's thread shows the cursor and the offer, and only for calls somebody
        // waits for; the slot watcher's blocking wait has userWaits false.
        if (p->userWaits && onWindowThread) {
            if (!cursorShown && GetTickCount() - p->started >= WAIT_CURSOR_MS) {
                SetCursor(LoadCursorW(nullptr, IDC_WAIT));
                cursorShown = true;
            }
            checkSlowCalls();
        }
    }
}

// The channel's exchange entry. It puts a Pending from this stack frame into the map, writes the
// frame under writeLock, and waits in waitForAnswer. The entry leaves the map before the frame
// ends, so the reader never reaches a dead Pending.
CK_RV hostExchange(void *, uint32_t operation, const std::vector<unsigned char> &request, HostPart onPart,
                   void *partContext, bool userWaits) {
    // A host being started again is waited for; one that could not be is gone.
    while (WaitForSingleObject(hostReady, 0) != WAIT_OBJECT_0) {
        if (hostProcess == nullptr && toHost == nullptr)
            return CKR_DEVICE_ERROR;
        if (shuttingDown)
            return CKR_DEVICE_ERROR;
        waitIdle(nullptr);
        // Sleep(0) on the window's thread only yields, so it stays responsive; other threads poll
        // every 10 ms.
        Sleep(GetCurrentThreadId() == windowThread ? 0 : 10);
    }
    Pending p;
    p.operation = operation;
    p.arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    p.finished = p.failed = p.offered = false;
    p.userWaits = userWaits;
    p.started = GetTickCount();
    // Returns before the Pending enters the map, so no other thread ever sees it.
    if (p.arrived == nullptr)
        return CKR_HOST_MEMORY;
    std::vector<unsigned char> frame;
    EnterCriticalSection(&stateLock);
    // Numbers run 1, 2, … and, after 0xFFFFFFFF, wrap to 1 with 0 skipped.
    p.call = nextCall++;
    if (nextCall == 0)
        nextCall = 1;
    pending[p.call] = &p;
    LeaveCriticalSection(&stateLock);
    frameMessage(&frame, p.call, operation, request);
    EnterCriticalSection(&writeLock);
    bool sent = writePipe(toHost, frame.data(), frame.size());
    LeaveCriticalSection(&writeLock);
    // The frame may hold request data such as a PIN, so it is zeroed once written.
    memset(frame.data(), 0, frame.size());
    CK_RV rv;
    if (!sent) {
        EnterCriticalSection(&stateLock);
        pending.erase(p.call);
        LeaveCriticalSection(&stateLock);
        rv = CKR_DEVICE_ERROR;
    } else {
        rv = waitForAnswer(&p, onPart, partContext);
    }
    // Also covers the path where waitForAnswer returned; erasing a key that is not there does
    // nothing.
    EnterCriticalSection(&stateLock);
    pending.erase(p.call);
    LeaveCriticalSection(&stateLock);
    CloseHandle(p.arrived);
    return rv;
}

unsigned hostGeneration(void *) { return (unsigned)generation; }
unsigned long hostThreadNumber(void *) { return GetCurrentThreadId(); }

// ---- the offer to stop waiting ----------------------------------------------------

struct Offer {
    uint32_t call;
    wchar_t text[200];
};

// A call leaves the map when its final part came or its host ended, so absence means the wait is
// over.
bool callStillPending(uint32_t call) {
    EnterCriticalSection(&stateLock);
    bool still = pending.find(call) != pending.end();
    LeaveCriticalSection(&stateLock);
    return still;
}

// The Offer pointer passed at creation is kept in DWLP_USER. A 200 ms timer closes the dialog as
// Keep waiting once the call ended, and Escape or closing also counts as Keep waiting.
INT_PTR CALLBACK offerDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        Offer *offer = (Offer *)lParam;
        SetWindowLongPtrW(dialog, DWLP_USER, (LONG_PTR)offer);
        SetDlgItemTextW(dialog, ID_CALL_TEXT, offer->text);
        SetTimer(dialog, 1, 200, nullptr);
        return TRUE;
    }
    case WM_TIMER: {
        Offer *offer = (Offer *)GetWindowLongPtrW(dialog, DWLP_USER);
        // The module answered meanwhile: nothing to offer any more.
        if (offer != nullptr && !callStillPending(offer->call))
            EndDialog(dialog, ID_KEEP_WAITING);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == ID_STOP_WAITING || LOWORD(wParam) == ID_KEEP_WAITING || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, LOWORD(wParam) == ID_STOP_WAITING ? ID_STOP_WAITING : ID_KEEP_WAITING);
            return TRUE;
        }
        break;
    }
    return FALSE;
}

// The dialog's template, made in memory: the program's resources stay as they are.
struct TemplateWriter {
    std::vector<WORD> words;
    void word(WORD w) { words.push_back(w); }
    void dword(DWORD d) {
        word(LOWORD(d));
        word(HIWORD(d));
    }
    // Writes every character and the terminating zero; an empty string becomes a single zero word.
    void text(const wchar_t *s) {
        do
            word((WORD)*s);
        while (*s++ != 0);
    }
    void align() {
        if (words.size() % 2 != 0)
            word(0);
    }
    // The class is an atom after 0xFFFF: 0x0080 is a button, 0x0082 a static. The last zero word
    // says the item has no creation data.
    void item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD classAtom, const wchar_t *caption) {
        align();
        dword(style | WS_CHILD | WS_VISIBLE);
        dword(0);
        word((WORD)x);
        word((WORD)y);
        word((WORD)cx);
        word((WORD)cy);
        word(id);
        word(0xFFFF);
        word(classAtom);
        text(caption);
        word(0);
    }
};

// Runs modally on the window's thread. Stop waiting on a call that still waits terminates the
// host, so the reader fails every pending call and starts a new host with wParam 1.
void offerToStopWaiting(Pending *p) {
    Offer offer;
    offer.call = p->call;
    const char *name = hostOperationName(p->operation);
    _snwprintf(offer.text, sizeof offer.text / sizeof offer.text[0],
               L"The token module has not answered for 10 seconds.\r\nQuenvar11.dll: %hs", name ? name : "?");
    offer.text[sizeof offer.text / sizeof offer.text[0] - 1] = 0;
    TemplateWriter t;
    // Style, no extended style, three items, position 0,0, size 220 by 70 dialog units, no menu,
    // the default class, the title, then the 8-point font that DS_SETFONT asks for.
    t.dword(DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    t.dword(0);
    t.word(3);
    t.word(0);
    t.word(0);
    t.word(220);
    t.word(70);
    t.word(0);
    t.word(0);
    t.text(L"Token module");
    t.word(8);
    t.text(L"MS Shell Dlg");
    t.item(SS_LEFT, 8, 8, 204, 28, ID_CALL_TEXT, 0x0082, L"");
    t.item(BS_DEFPUSHBUTTON | WS_TABSTOP, 58, 46, 74, 16, ID_STOP_WAITING, 0x0080, L"Stop waiting");
    t.item(BS_PUSHBUTTON | WS_TABSTOP, 138, 46, 74, 16, ID_KEEP_WAITING, 0x0080, L"Keep waiting");
    // Owned by the slot list's parent when there is one, so the dialog is modal to that window.
    HWND owner = AppState.slotListView != nullptr ? GetParent(AppState.slotListView) : nullptr;
    // Keeps checkSlowCalls, which the dialog's own message loop reaches through the timer, from
    // opening a second offer.
    offerOpen = true;
    INT_PTR choice = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), (LPCDLGTEMPLATEW)t.words.data(), owner,
                                             offerDialog, (LPARAM)&offer);
    offerOpen = false;
    // Checked again because the call may have ended while the dialog was open; terminating then
    // would kill a host busy with a later call.
    if (choice == ID_STOP_WAITING && callStillPending(offer.call)) {
        InterlockedExchange(&stoppedByUser, 1);
        if (hostProcess != nullptr)
            TerminateProcess(hostProcess, 1);
    }
}

// On the window's thread: the oldest call somebody waits for, once it has
// waited 10 seconds, is offered to be stopped (once per call).
void checkSlowCalls() {
    // Among calls somebody waits for that were not offered yet and have waited 10 s or more, it
    // picks the one that started earliest. Only call and operation are copied out under the lock,
    // since the Pending may leave the map once the lock is released.
    if (offerOpen || GetCurrentThreadId() != windowThread)
        return;
    Pending *oldest = nullptr;
    EnterCriticalSection(&stateLock);
    for (auto &entry : pending) {
        Pending *p = entry.second;
        if (p->userWaits && !p->offered && GetTickCount() - p->started >= OFFER_STOP_MS &&
            (oldest == nullptr || p->started < oldest->started))
            oldest = p;
    }
    Pending copy;
    if (oldest != nullptr) {
        // Marked before the dialog opens, so each call is offered once, whatever the choice.
        oldest->offered = true;
        copy.call = oldest->call;
        copy.operation = oldest->operation;
    }
    LeaveCriticalSection(&stateLock);
    if (oldest != nullptr)
        offerToStopWaiting(&copy);
}

// After a new host: the window reads the slots again as at start-up; the
// logins went with the old host.
void readSlotsAgain() {
    clearListView(AppState.objectListView);
    // The session table is cleared without closing the sessions, which belonged to the ended host.
    memset(AppState.sessions, 0, sizeof AppState.sessions);
    CK_ULONG rows = AppState.slotCount < (CK_ULONG)MAX_SLOTS ? AppState.slotCount : (CK_ULONG)MAX_SLOTS;
    for (CK_ULONG row = 0; row < rows; ++row) {
        setSlotRowLabel(nullptr, (int)row);
        setLoginStatusText((CK_ULONG)-1, (int)row);
    }
    clearListView(AppState.tokenInfoListView);
    CK_ULONG present = MAX_SLOTS;
    // A failing call, or a count above MAX_SLOTS, is treated as no slots present.
    if (AppState.functionList->C_GetSlotList(CK_TRUE, AppState.slotList, &present) != CKR_OK || present > MAX_SLOTS)
        present = 0;
    initialScan(present);
}

// A message-only window on the window's thread. A 500 ms timer checks for slow calls even when
// that thread is not waiting on a call, and WM_HOST_ENDED reports a host's end.
LRESULT CALLBACK notifyProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == TIMER_SLOW_CALLS) {
        checkSlowCalls();
        return 0;
    }
    if (message == WM_HOST_ENDED) {
        // No box when the user stopped the wait, since the user asked for that end.
        if (lParam == 0) {
            showProgramBox(L"The token module stopped and could not be started again.\r\n", L"Token module",
                           MB_OK | MB_ICONERROR);
            return 0;
        }
        if (wParam == 0)
            showProgramBox(L"The token module stopped unexpectedly and was started again.\r\n", L"Token module",
                           MB_OK | MB_ICONWARNING);
        // The new host is asked again about the vendor entries before the slots are read.
        hostClientHello();
        readSlotsAgain();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The environment variable wins when it is set and fits in chars; otherwise the Module setting is
// used. value stays empty when neither holds anything.
bool settingOn(const wchar_t *environment, const wchar_t *key, wchar_t *value, DWORD chars) {
    value[0] = 0;
    DWORD n = GetEnvironmentVariableW(environment, value, chars);
    if (n > 0 && n < chars)
        return true;
    return readSetting(L"Module", key, value, chars) > 0;
}

// Fills hostPath; the host is used only when it exists there as a file.
bool hostBesideProgram() {
    if (!besideProgram(L"QuenvarModuleHost.exe", hostPath))
        return false;
    DWORD attributes = GetFileAttributesW(hostPath);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void openCallLogSetting() {
    wchar_t path[MAX_PATH];
    if (!settingOn(L"QUENVAR_CALL_LOG", L"CallLog", path, MAX_PATH))
        return;
    // Up to three bytes per character. If the conversion to the ANSI code page fails, the log
    // stays closed.
    char narrow[MAX_PATH * 3];
    if (WideCharToMultiByte(CP_ACP, 0, path, -1, narrow, sizeof narrow, nullptr, nullptr) > 0)
        openCallLog(narrow);
}

} // namespace

// With a host, the listing takes one exchange per batch of rows rather than one per attribute
// read.
int moduleListTokenObjects(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *handles,
                           int capacity, const ListingSink *sink) {
    // The host runs the listing (a counting wrapper in front of its list
    // included: the listing's reads are the host's own then).
    if (hostInUse && functions != nullptr)
        return hostListTokenObjects(session, handles, capacity, sink);
    return listTokenObjects(functions, session, handles, capacity, sink);
}

void stopTokenModule() {
    // The static flag makes only the first call stop the module.
    static volatile LONG stopped = 0;
    if (InterlockedExchange(&stopped, 1) != 0 || AppState.functionList == nullptr)
        return;
    // The watcher's blocked wait ends with the module's C_Finalize.
    requestSlotWatcherStop();
    // The stop is requested first, so the watcher ends instead of waiting again after its blocked
    // call returns.
    AppState.functionList->C_Finalize(nullptr);
    waitSlotWatcherStopped(3000);
    if (!hostInUse)
        return;
    // The host ends when its channel closes; its end is no failure now.
    InterlockedExchange(&shuttingDown, 1);
    HANDLE process = hostProcess;
    // Closed under writeLock, so no frame is left half written.
    EnterCriticalSection(&writeLock);
    if (toHost != nullptr) {
        CloseHandle(toHost);
        toHost = nullptr;
    }
    LeaveCriticalSection(&writeLock);
    if (process != nullptr)
        WaitForSingleObject(process, 3000);
}

int startTokenModule() {
    wchar_t value[16];
    // Runs the module in-process when the InProcess setting is "1" or no host file lies beside the
    // program.
    if ((settingOn(L"QUENVAR_MODULE_IN_PROCESS", L"InProcess", value, 16) && wcscmp(value, L"1") == 0) ||
        !hostBesideProgram())
        return loadTokenModule();
    if (hostInUse) {
        // A second window in one process (the benchmarks): the host runs on.
        AppState.functionList = hostFunctionList();
        // 4 is the same result a failing C_Initialize gives below.
        return AppState.functionList->C_Initialize(nullptr) == CKR_OK ? 0 : 4;
    }
    InitializeCriticalSection(&stateLock);
    InitializeCriticalSection(&writeLock);
    // The thread that starts the module is taken as the window's thread: it pumps messages while
    // it waits and shows the stop offer.
    windowThread = GetCurrentThreadId();
    hostReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hostReady == nullptr || !startHostProcess())
        return 1;
    openCallLogSetting();
    // The context is null: these entries use this file's globals.
    HostChannel channel = {hostExchange, waitIdle, hostGeneration, hostThreadNumber, nullptr};
    setHostChannel(&channel);
    // Set before the first exchange, which would otherwise keep waiting in hostExchange's ready
    // loop.
    SetEvent(hostReady);
    HANDLE reader = CreateThread(nullptr, 0, readAnswers, nullptr, 0, nullptr);
    if (reader == nullptr)
        return 1;
    CloseHandle(reader);
    // -1, no answer, becomes 1; loading steps 1 to 4 are returned as they are.
    int failure = hostClientHello();
    if (failure != 0)
        return failure < 0 ? 1 : failure;
    AppState.functionList = hostFunctionList();
    if (AppState.functionList->C_Initialize(nullptr) != CKR_OK)
        return 4;
    // Set only after the host has initialised the module; moduleListTokenObjects and
    // stopTokenModule depend on it.
    hostInUse = true;
    WNDCLASSW notifyClass;
    memset(&notifyClass, 0, sizeof notifyClass);
    notifyClass.lpfnWndProc = notifyProc;
    notifyClass.hInstance = GetModuleHandleW(nullptr);
    notifyClass.lpszClassName = L"QuenvarModuleHostNotify";
    RegisterClassW(&notifyClass);
    // HWND_MESSAGE makes a message-only window that is never shown and only receives what the
    // reader and the timer post.
    notifyWindow = CreateWindowExW(0, notifyClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   notifyClass.hInstance, nullptr);
    if (notifyWindow != nullptr)
        SetTimer(notifyWindow, TIMER_SLOW_CALLS, 500, nullptr);
    return 0;
}
