// Recording doubles of core/seams.h: nothing is shown, every call is recorded,
// answers come from the test's script.
#include <deque>
#include <functional>
#include <mutex>

#include "harness.h"
#include "seams.h"
#include "window_thread.h"

namespace {
// One mutex guards every record and scripted answer below, and each seam and each test accessor
// takes it before touching them.
std::mutex seamMutex;
std::vector<RecordedBox> boxes;
// Message box answers are used front first; once the queue is empty, each further box answers
// IDOK.
std::deque<int> boxAnswers;
std::vector<RecordedFileDialog> fileDialogs;
// Each scripted file dialog answer pairs a path with the error code that fileDialogError reports
// afterwards. An empty path makes the dialog return FALSE.
std::deque<std::pair<std::wstring, DWORD>> fileAnswers;
DWORD lastFileError = 0;
std::vector<RecordedShellCall> shellCalls;
// The next showMessageBox runs this once; the slot is emptied as it does.
std::function<void()> nextBoxAction;

// Each filter string is kept with its own NUL so a record can be compared against a literal with
// embedded NULs; the closing empty string is left out. For example, L"Cert\0*.cer\0\0" gives 11
// characters, "Cert\0*.cer\0".
std::wstring filterText(const wchar_t *filter) {
    std::wstring text;
    if (filter == nullptr)
        return text;
    // A filter is a list of NUL-terminated strings ending with an empty one.
    const wchar_t *p = filter;
    while (*p != 0) {
        size_t n = wcslen(p);
        text.append(p, n + 1);
        p += n + 1;
    }
    return text;
}

// The request is recorded first, then the next scripted answer is taken. With no answer left, an
// empty path with error 0 is used. lastFileError is set before any return, so it holds even when
// the dialog fails.
BOOL answerFileDialog(bool save, OPENFILENAMEW *dialog) {
    std::lock_guard<std::mutex> lock(seamMutex);
    RecordedFileDialog record;
    record.save = save;
    record.owner = dialog->hwndOwner;
    record.filter = filterText(dialog->lpstrFilter);
    record.proposedName = dialog->lpstrFile != nullptr ? dialog->lpstrFile : L"";
    record.defaultExtension = dialog->lpstrDefExt != nullptr ? dialog->lpstrDefExt : L"";
    record.title = dialog->lpstrTitle != nullptr ? dialog->lpstrTitle : L"";
    record.flags = dialog->Flags;
    fileDialogs.push_back(record);
    std::pair<std::wstring, DWORD> answer(L"", 0);
    if (!fileAnswers.empty()) {
        answer = fileAnswers.front();
        fileAnswers.pop_front();
    }
    lastFileError = answer.second;
    if (answer.first.empty())
        return FALSE;
    // The path must fit with its terminator: with nMaxFile 5, "abcd" (size 4) is copied, but
    // "abcde" (size 5) makes the dialog return FALSE.
    if (dialog->lpstrFile == nullptr || dialog->nMaxFile <= answer.first.size())
        return FALSE;
    wcscpy(dialog->lpstrFile, answer.first.c_str());
    return TRUE;
}
} // namespace

// The box is recorded and its answer taken under the lock; the action runs after the lock is
// released. Since std::mutex is not recursive, this lets the action call other seams or accessors.
int showMessageBox(HWND owner, const wchar_t *text, const wchar_t *caption, UINT flags) {
    std::function<void()> action;
    int answer = IDOK;
    {
        std::lock_guard<std::mutex> lock(seamMutex);
        HWND main = programMainWindow();
        // overMain is true when the owner is the program's main window or a window directly owned
        // by it. A null owner, or no main window, gives false.
        bool overMain = owner != nullptr && main != nullptr && (owner == main || GetWindow(owner, GW_OWNER) == main);
        boxes.push_back({owner, text != nullptr ? text : L"", caption != nullptr ? caption : L"", flags,
                         GetCurrentThreadId(), overMain});
        // Swapping empties nextBoxAction, so a scripted action runs for one box only.
        action.swap(nextBoxAction);
        if (!boxAnswers.empty()) {
            answer = boxAnswers.front();
            boxAnswers.pop_front();
        }
    }
    // What happens while a real box would be up (it pumps this thread's messages).
    if (action)
        action();
    return answer;
}

void whileNextMessageBoxIsUp(const std::function<void()> &action) {
    std::lock_guard<std::mutex> lock(seamMutex);
    nextBoxAction = action;
}

BOOL showOpenFileDialog(OPENFILENAMEW *dialog) { return answerFileDialog(false, dialog); }

BOOL showSaveFileDialog(OPENFILENAMEW *dialog) { return answerFileDialog(true, dialog); }

DWORD fileDialogError() {
    std::lock_guard<std::mutex> lock(seamMutex);
    return lastFileError;
}

HINSTANCE shellExecuteA(HWND owner, const char *verb, const char *file, const char *parameters,
                        const char *directory, int showCommand) {
    std::lock_guard<std::mutex> lock(seamMutex);
    shellCalls.push_back({owner, verb != nullptr ? verb : "", file != nullptr ? file : "",
                          parameters != nullptr ? parameters : "", directory != nullptr ? directory : "",
                          showCommand});
    return (HINSTANCE)(INT_PTR)33; // above 32: success
}

// Characters above 0x7F become '?', and a null pointer gives an empty string; the wide call keeps
// the exact file path in wideFile.
static std::string narrowed(const wchar_t *text) {
    std::string out;
    for (const wchar_t *p = text; p != nullptr && *p != 0; ++p)
        out.push_back((char)(*p < 0x80 ? *p : '?'));
    return out;
}

HINSTANCE shellExecuteW(HWND owner, const wchar_t *verb, const wchar_t *file, const wchar_t *parameters,
                        const wchar_t *directory, int showCommand) {
    std::lock_guard<std::mutex> lock(seamMutex);
    RecordedShellCall call{owner, narrowed(verb), narrowed(file), narrowed(parameters), narrowed(directory),
                           showCommand};
    call.wide = true;
    call.wideFile = file != nullptr ? file : L"";
    shellCalls.push_back(call);
    return (HINSTANCE)(INT_PTR)33; // above 32: success
}

// The new list replaces any answers still queued rather than adding to them.
void scriptMessageBoxAnswers(const std::vector<int> &answers) {
    std::lock_guard<std::mutex> lock(seamMutex);
    boxAnswers.assign(answers.begin(), answers.end());
}

std::vector<RecordedBox> recordedMessageBoxes() {
    std::lock_guard<std::mutex> lock(seamMutex);
    return boxes;
}

size_t recordedMessageBoxCount() {
    std::lock_guard<std::mutex> lock(seamMutex);
    return boxes.size();
}

// File dialogs, shell calls and a pending box action are left as they are.
void clearMessageBoxes() {
    std::lock_guard<std::mutex> lock(seamMutex);
    boxes.clear();
    boxAnswers.clear();
}

void scriptFileDialogAnswer(const std::wstring &path, DWORD error) {
    std::lock_guard<std::mutex> lock(seamMutex);
    fileAnswers.push_back({path, error});
}

std::vector<RecordedFileDialog> recordedFileDialogs() {
    std::lock_guard<std::mutex> lock(seamMutex);
    return fileDialogs;
}

std::vector<RecordedShellCall> recordedShellCalls() {
    std::lock_guard<std::mutex> lock(seamMutex);
    return shellCalls;
}

// Everything is reset, including the pending box action and the last file dialog error.
void clearSeamRecords() {
    std::lock_guard<std::mutex> lock(seamMutex);
    boxes.clear();
    boxAnswers.clear();
    fileDialogs.clear();
    fileAnswers.clear();
    lastFileError = 0;
    shellCalls.clear();
    nextBoxAction = nullptr;
}
