// The window's thread and the program's workers. The window's thread alone
// changes the window: a worker (the listing, a removal, a key pair) and the
// slot watcher hand their results and failures to it and wait until it has
// handled them. Every message box of the program is owned by the main window
// (or by a dialog), so that no command can start while a box is up. Closing
// the window waits for the running workers first.
#ifndef QUENVAR_WINDOW_THREAD_H
#define QUENVAR_WINDOW_THREAD_H

#include <windows.h>

// Called on the window's thread once the main window exists: the thread that
// calls it is the window's thread from then on.
void initWindowThread(HWND mainWindow);
// Forgets the window (a test that runs several windows in one process).
void endWindowThread();

HWND programMainWindow();
bool onWindowThread();

// Runs task(context) on the window's thread and returns when it has run: at
// once when called there or when no window exists yet; otherwise it is posted
// to the window's thread, which runs it when it next takes posted messages
// (never inside a wait for the module, where only sent messages flow). When
// `cancel` (may be null) is signalled first the task is dropped and false is
// returned.
bool runOnWindowThread(void (*task)(void *), void *context, HANDLE cancel = nullptr);

// A message box owned by the main window, shown on the window's thread from
// whichever thread asks (before the window exists: without owner).
int showProgramBox(const wchar_t *text, const wchar_t *caption, UINT flags);

// Starts a worker thread and counts it until it ends. False when it could
// not start.
bool startWorker(LPTHREAD_START_ROUTINE procedure, void *parameter);
// Workers started and not yet ended.
int runningWorkers();
// On the window's thread: returns once every worker has ended, keeping every
// message flowing meanwhile (the workers' results included). A small window
// says what the program waits for when the wait lasts; the main window takes
// no input meanwhile.
void waitForWorkers(HWND mainWindow);
// True while waitForWorkers runs: a worker finishing then leaves the window
// as it is (no listing of the token again).
bool programClosing();

#endif
