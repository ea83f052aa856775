// The window's thread, the workers and the program's boxes: see window_thread.h.
#include "window_thread.h"

#include "seams.h"

namespace {

// Private message that carries a PostedTask pointer in lParam to the hidden task window.
const UINT WM_RUN_TASK = WM_APP + 60;
// Room for worker handles: startWorker closes and drops ended workers first, then refuses a new
// one only while 32 are still running.
const int kMaxWorkers = 32;
// The note appears only when the wait lasts; most workers end sooner.
const DWORD kNoteAfterMs = 300;

// Set by initWindowThread and cleared by endWindowThread; boxOwner then finds no window and boxes
// appear without owner.
HWND mainWindowHandle = nullptr;
// Zero until initWindowThread runs, and onWindowThread then answers true, so tasks asked for
// before the window exists run in place.
DWORD windowThreadId = 0;
HWND taskWindow = nullptr;
// Read by workers through programClosing while the window's thread changes it, hence the
// interlocked writes.
volatile LONG closing = 0;

// Guards workers and workerCount. It is set up on first use through InitOnce, since startWorker,
// runningWorkers or waitForWorkers may each come first.
CRITICAL_SECTION workerLock;
INIT_ONCE workerLockOnce = INIT_ONCE_STATIC_INIT;
HANDLE workers[kMaxWorkers];
int workerCount = 0;

BOOL CALLBACK initWorkerLock(PINIT_ONCE, PVOID, PVOID *) {
    InitializeCriticalSection(&workerLock);
    return TRUE;
}

void lockWorkers() {
    InitOnceExecuteOnce(&workerLockOnce, initWorkerLock, nullptr, nullptr);
    EnterCriticalSection(&workerLock);
}

// A task handed over by another thread. Two owners: the poster and the window
// thread; the last one to let go frees it. A dropped task (the poster was
// cancelled) is not run.
struct PostedTask {
    void (*task)(void *);
    void *context;
    HANDLE done;
    volatile LONG state; // 0 waiting, 1 run or running, 2 dropped
    // Starts at 2, one for the poster and one for the WM_RUN_TASK message; each side calls
    // releaseTask once.
    volatile LONG owners;
};

void releaseTask(PostedTask *posted) {
    if (InterlockedDecrement(&posted->owners) == 0) {
        CloseHandle(posted->done);
        delete posted;
    }
}

LRESULT CALLBACK taskProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_RUN_TASK) {
        PostedTask *posted = (PostedTask *)lParam;
        // The switch from 0 to 1 decides the race with a cancelling poster: if the poster set 2
        // first, the task is skipped but the message's share is still released.
        if (InterlockedCompareExchange(&posted->state, 1, 0) == 0) {
            posted->task(posted->context);
            SetEvent(posted->done);
        }
        releaseTask(posted);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Called with workerLock held; closes the handles of ended workers and packs the rest to the
// front, e.g. A ended, B running, C ended leaves B alone in slot 0 and a count of 1.
void forgetEndedWorkers() {
    int kept = 0;
    for (int i = 0; i < workerCount; ++i) {
        if (WaitForSingleObject(workers[i], 0) == WAIT_OBJECT_0)
            CloseHandle(workers[i]);
        else
            workers[kept++] = workers[i];
    }
    workerCount = kept;
}

struct BoxRequest {
    const wchar_t *text;
    const wchar_t *caption;
    UINT flags;
    int answer;
};

// While a dialog (or the closing note) is up the main window is disabled:
// the box then stands over that window, which the user could otherwise use
// behind the box.
BOOL CALLBACK findEnabledOwned(HWND window, LPARAM found) {
    HWND owner = GetWindow(window, GW_OWNER);
    if (owner == mainWindowHandle && IsWindowVisible(window) && IsWindowEnabled(window)) {
        *(HWND *)found = window;
        // FALSE stops the enumeration at the first window that matches.
        return FALSE;
    }
    return TRUE;
}

// No main window gives no owner; an enabled main window owns the box itself; otherwise the first
// visible, enabled window it owns on the window's thread does, and the main window again when none
// is found.
HWND boxOwner() {
    if (!IsWindow(mainWindowHandle))
        return nullptr;
    if (IsWindowEnabled(mainWindowHandle))
        return mainWindowHandle;
    HWND found = nullptr;
    EnumThreadWindows(windowThreadId, findEnabledOwned, (LPARAM)&found);
    return found != nullptr ? found : mainWindowHandle;
}

void showBoxHere(void *context) {
    BoxRequest *box = (BoxRequest *)context;
    HWND owner = boxOwner();
    // The answer goes into the caller's BoxRequest, which stays alive because showProgramBox waits
    // until this has run.
    box->answer = showMessageBox(owner, box->text, box->caption, box->flags);
}

} // namespace

void initWindowThread(HWND mainWindow) {
    mainWindowHandle = mainWindow;
    windowThreadId = GetCurrentThreadId();
    InterlockedExchange(&closing, 0);
    // A second call on the same thread keeps the existing task window rather than making another.
    if (taskWindow != nullptr && GetWindowThreadProcessId(taskWindow, nullptr) == windowThreadId)
        return;
    WNDCLASSW taskClass;
    ZeroMemory(&taskClass, sizeof taskClass);
    taskClass.lpfnWndProc = taskProc;
    taskClass.hInstance = GetModuleHandleW(nullptr);
    taskClass.lpszClassName = L"QuenvarWindowThreadTasks";
    RegisterClassW(&taskClass);
    // HWND_MESSAGE makes a message-only window: never shown, yet it receives the posted tasks on
    // the thread that created it.
    taskWindow = CreateWindowExW(0, taskClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 taskClass.hInstance, nullptr);
}

void endWindowThread() {
    mainWindowHandle = nullptr;
    InterlockedExchange(&closing, 0);
}

HWND programMainWindow() { return mainWindowHandle; }

bool onWindowThread() { return windowThreadId == 0 || GetCurrentThreadId() == windowThreadId; }

bool runOnWindowThread(void (*task)(void *), void *context, HANDLE cancel) {
    if (onWindowThread() || taskWindow == nullptr) {
        task(context);
        return true;
    }
    // State 0 (waiting) and two owners; the done event is manual-reset so it stays signalled for
    // the poster's later wait.
    PostedTask *posted = new PostedTask{task, context, CreateEventW(nullptr, TRUE, FALSE, nullptr), 0, 2};
    if (posted->done == nullptr || !PostMessageW(taskWindow, WM_RUN_TASK, 0, (LPARAM)posted)) {
        // No way to the window's thread (it is gone): run here rather than lose the result.
        if (posted->done != nullptr)
            CloseHandle(posted->done);
        delete posted;
        task(context);
        return true;
    }
    HANDLE waits[2] = {posted->done, cancel};
    // Without a cancel event only done is awaited; with one, index 1 is the cancel event.
    DWORD which = WaitForMultipleObjects(cancel != nullptr ? 2 : 1, waits, FALSE, INFINITE);
    bool ran = true;
    // Any result other than done counts as cancelled. If the window's thread already claimed the
    // task (state 1), the poster still waits for done, so the context it owns outlives the running
    // task.
    if (which != WAIT_OBJECT_0) {
        // Cancelled: drop the task unless the window's thread already took it.
        if (InterlockedCompareExchange(&posted->state, 2, 0) == 0)
            ran = false;
        else
            WaitForSingleObject(posted->done, INFINITE);
    }
    // The window's thread may still be inside taskProc after SetEvent; whichever side lets go last
    // frees the task.
    releaseTask(posted);
    return ran;
}

int showProgramBox(const wchar_t *text, const wchar_t *caption, UINT flags) {
    // The request lives on this stack; runOnWindowThread is called without a cancel event, so it
    // returns only after the box has closed and answer is set.
    BoxRequest box = {text, caption, flags, 0};
    runOnWindowThread(showBoxHere, &box);
    return box.answer;
}

bool startWorker(LPTHREAD_START_ROUTINE procedure, void *parameter) {
    lockWorkers();
    forgetEndedWorkers();
    // CreateThread is called only while there is room; a full table returns false as if the thread
    // could not start.
    HANDLE thread = workerCount < kMaxWorkers ? CreateThread(nullptr, 0, procedure, parameter, 0, nullptr) : nullptr;
    if (thread != nullptr)
        workers[workerCount++] = thread;
    LeaveCriticalSection(&workerLock);
    return thread != nullptr;
}

int runningWorkers() {
    lockWorkers();
    forgetEndedWorkers();
    int n = workerCount;
    LeaveCriticalSection(&workerLock);
    return n;
}

bool programClosing() { return closing != 0; }

// A bare dialog-class popup centred on the main window: a frame from 100 to 900 puts the 360-wide
// note at x = (100 + 900 - 360) / 2 = 320.
static HWND showWaitNote(HWND mainWindow) {
    RECT frame;
    GetWindowRect(mainWindow, &frame);
    int width = 360, height = 90;
    HWND note = CreateWindowExW(WS_EX_DLGMODALFRAME, L"#32770", L"Quenvar Token Manager",
                                WS_POPUP | WS_CAPTION | WS_VISIBLE, (frame.left + frame.right - width) / 2,
                                (frame.top + frame.bottom - height) / 2, width, height, mainWindow, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (note == nullptr)
        return nullptr;
    RECT client;
    GetClientRect(note, &client);
    HWND text = CreateWindowExW(0, L"STATIC",
                                L"Waiting for the token to finish the running operation before closing.",
                                WS_CHILD | WS_VISIBLE | SS_CENTER, 10, 10, client.right - 20, client.bottom - 20,
                                note, (HMENU)1, GetModuleHandleW(nullptr), nullptr);
    SendMessageW(text, WM_SETFONT, (WPARAM)GetStockObject(DEFAULT_GUI_FONT), TRUE);
    return note;
}

void waitForWorkers(HWND mainWindow) {
    if (runningWorkers() == 0)
        return;
    // Set before any message flows, so a worker's result handled during the wait already sees the
    // program closing.
    InterlockedExchange(&closing, 1);
    // The window is re-enabled at the end only if this call disabled it.
    bool wasEnabled = mainWindow != nullptr && IsWindowEnabled(mainWindow);
    if (wasEnabled)
        EnableWindow(mainWindow, FALSE);
    HWND note = nullptr;
    DWORD started = GetTickCount();
    bool quit = false;
    int quitCode = 0;
    for (;;) {
        lockWorkers();
        forgetEndedWorkers();
        int n = workerCount;
        // The handles are copied so that the wait runs outside the lock and workers can still
        // reach startWorker or runningWorkers.
        HANDLE copy[kMaxWorkers];
        for (int i = 0; i < n; ++i)
            copy[i] = workers[i];
        LeaveCriticalSection(&workerLock);
        if (n == 0)
            break;
        // Unsigned subtraction keeps the elapsed time right across a tick-count wraparound.
        if (note == nullptr && mainWindow != nullptr && GetTickCount() - started >= kNoteAfterMs)
            note = showWaitNote(mainWindow);
        // Every message flows: the workers' results and boxes come this way.
        DWORD which = MsgWaitForMultipleObjects((DWORD)n, copy, FALSE, 100, QS_ALLINPUT);
        // Only WAIT_OBJECT_0 + n means messages are waiting; a worker's end or the timeout just
        // goes round to recount.
        if (which == WAIT_OBJECT_0 + (DWORD)n) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                // WM_QUIT is held back so the loop keeps serving the workers until they end.
                if (message.message == WM_QUIT) {
                    quit = true;
                    quitCode = (int)message.wParam;
                    continue;
                }
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
    }
    if (note != nullptr)
        DestroyWindow(note);
    if (wasEnabled)
        EnableWindow(mainWindow, TRUE);
    InterlockedExchange(&closing, 0);
    if (quit) // the loop that follows ends as it would have
        PostQuitMessage(quitCode);
}
