// Test harness for the program's Win32 code, run in-process under Wine:
// recording doubles for the seams, a wrapping function list, a message pump
// with deadlines, a dialog driver and software-token stores.
#ifndef QTM_HARNESS_H
#define QTM_HARNESS_H

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "pkcs11.h"

// ---- Message boxes, file dialogs and the shell (doubles of core/seams.h) ----

struct RecordedBox {
    HWND owner;
    std::wstring text;
    std::wstring caption;
    UINT flags;
    DWORD threadId;
    // The owner is the program's main window or a window it owns (a dialog
    // standing over it), as it was when the box came up.
    bool overMainWindow;
};

// Answers for the next boxes, in order; once used up every box answers IDOK.
void scriptMessageBoxAnswers(const std::vector<int> &answers);
std::vector<RecordedBox> recordedMessageBoxes();
// Runs `action` inside the next box, on the thread that shows it, before the
// box answers: what happens while the user has not yet answered.
void whileNextMessageBoxIsUp(const std::function<void()> &action);
size_t recordedMessageBoxCount();
void clearMessageBoxes();

struct RecordedFileDialog {
    bool save;
    HWND owner;
    std::wstring filter; // with its embedded NULs, up to the double NUL
    std::wstring proposedName;
    std::wstring defaultExtension;
    std::wstring title;
    DWORD flags;
};

// The next file dialog returns this path (empty: the user cancels, with error
// as the dialog's extended error).
void scriptFileDialogAnswer(const std::wstring &path, DWORD error = 0);
std::vector<RecordedFileDialog> recordedFileDialogs();

struct RecordedShellCall {
    HWND owner;
    std::string verb;
    std::string file;
    std::string parameters;
    std::string directory;
    int showCommand;
    bool wide = false;  // made through shellExecuteW
    std::wstring wideFile; // its file, as given
};
std::vector<RecordedShellCall> recordedShellCalls();
void clearSeamRecords(); // boxes, file dialogs, shell calls and scripts

// ---- Wrapping function list ----

enum WrapFunction {
#define QTM_WRAP_ENUM(name, params, args) WRAP_##name,
    CK_ALL_FUNCTIONS(QTM_WRAP_ENUM)
#undef QTM_WRAP_ENUM
        WRAP_FUNCTION_COUNT
};

// Replacement functions: a set entry runs instead of the inner module's.
struct WrapOverrides {
#define QTM_WRAP_OVERRIDE(name, params, args) CK_##name name;
    CK_ALL_FUNCTIONS(QTM_WRAP_OVERRIDE)
#undef QTM_WRAP_OVERRIDE
};

// A function list that counts every call, returns injected codes, and passes
// everything else to `inner` (or to an override). Installing resets counts,
// faults and overrides.
CK_FUNCTION_LIST *wrapFunctionList(CK_FUNCTION_LIST *inner);
CK_FUNCTION_LIST *wrappedInner();
WrapOverrides &wrapOverrides();
// times < 0: until cleared.
void injectFault(WrapFunction function, CK_RV rv, long times = -1);
void clearFaults();
long callCount(WrapFunction function);
void resetCallCounts();

// ---- Message pump ----

// Dispatches this thread's messages until done() holds or the deadline passes;
// returns done(). WM_QUIT is taken from the queue and its code remembered.
bool pumpUntil(const std::function<bool()> &done, DWORD timeoutMs = 10000);
// Dispatches what is queued now, and keeps pumping for `ms` (for "nothing
// happens" checks that have no event to wait for).
void pumpFor(DWORD ms);
// Code of the last WM_QUIT seen by the pump, or -1.
int lastQuitCode();
void forgetQuit();

// ---- Dialog driver (per-thread CBT hook) ----

struct DialogRound {
    std::vector<std::pair<int, std::wstring>> fields; // control id, text
    std::vector<std::pair<int, bool>> checks;         // check box id, checked
    int button;                                       // pressed after filling
    // Runs first, with the dialog as the previous round left it (focus, field
    // texts); optional.
    std::function<void(HWND dialog)> inspect;
};

struct DialogDriverReport {
    std::vector<std::wstring> titles; // each driven dialog, in order of appearance
    int roundsRun;
    bool ranOut;                      // a dialog stayed open after the last round (cancelled)
    std::vector<int> disabledPresses; // buttons that were disabled when a round wanted them
};

// Drives the modal dialogs this thread opens from now on, one round per step:
// fill the fields, set the check boxes, press the button; while the dialog
// stays open the next round follows. Dialogs opened inside a round get the
// following rounds. Call stopDialogDriver() to remove the hooks.
void startDialogDriver(const std::vector<DialogRound> &rounds);
DialogDriverReport stopDialogDriver();

// ---- Software-token stores ----

// Folder of the test executable (module and tool are copied there).
std::wstring testExeDirectory();
// A new empty folder for a store; removed by removeStoreFolders().
std::wstring makeStoreFolder();
void removeStoreFolders();
// Runs softtoken-ctl.exe --dir STORE ARGS; returns its exit code (-1 if it
// could not run or did not end in time); its output goes to *output.
int runSoftTokenCtl(const std::wstring &store, const std::wstring &arguments, std::string *output = nullptr);
// Points the module at this store (environment of the process and of its C runtime).
void setStoreEnvironment(const std::wstring &store);

#endif
