// Driver commands that use the program from the keyboard alone: keys typed
// through the system's input queue (as a keyboard would), the control that
// then has the focus, and the context menu the keyboard opens.
//
//   key KEY                 type KEY into the program's active window: tab, shift+tab, f5, delete,
//                           enter, escape, shift+f10, apps, or a letter with alt+ (alt+t)
//   expect-focus ID         wait until control ID of the main window has the keyboard focus
//   expect-menu open|closed wait until the program shows a popup menu, or none
// Each check prints "ok - NAME" or "not ok - NAME: detail"; -1 from
// runKeyboardCommand: not one of these commands.
#include <windows.h>

#include <string>
#include <vector>

#include "e2e_support.h"

int runKeyboardCommand(int argc, wchar_t **argv);

namespace {

INPUT keyInput(WORD key, bool up) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = (WORD)MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

// The virtual keys of a KEY argument: modifiers first, the key last; empty
// when the name is unknown.
std::vector<WORD> keysOf(std::wstring name) {
    std::vector<WORD> keys;
    for (;;) {
        if (name.compare(0, 6, L"shift+") == 0) {
            keys.push_back(VK_SHIFT);
            name = name.substr(6);
        } else if (name.compare(0, 4, L"alt+") == 0) {
            keys.push_back(VK_MENU);
            name = name.substr(4);
        } else {
            break;
        }
    }
    struct Named {
        const wchar_t *name;
        WORD key;
    };
    static const Named named[] = {{L"tab", VK_TAB},       {L"f5", VK_F5},         {L"delete", VK_DELETE},
                                  {L"enter", VK_RETURN},  {L"escape", VK_ESCAPE}, {L"f10", VK_F10},
                                  {L"apps", VK_APPS},     {L"down", VK_DOWN},     {L"space", VK_SPACE}};
    for (const Named &n : named)
        if (name == n.name) {
            keys.push_back(n.key);
            return keys;
        }
    if (name.size() == 1 && iswalpha(name[0])) {
        keys.push_back((WORD)towupper(name[0]));
        return keys;
    }
    return {};
}

// The window of the program that takes the keys: its foreground window when
// the program is in front, otherwise its main window brought to the front.
bool programInFront() {
    HWND main = mainWindow();
    if (main == nullptr)
        return false;
    DWORD pid = processOf(main);
    return waitFor([&] {
        HWND front = GetForegroundWindow();
        if (front != nullptr && processOf(front) == pid)
            return true;
        SetForegroundWindow(main);
        return false;
    });
}

int cmdKey(const std::wstring &name) {
    std::vector<WORD> keys = keysOf(name);
    report(!keys.empty(), "key name " + narrow(name) + " known");
    if (keys.empty())
        return failedChecks;
    bool front = programInFront();
    report(front, "the program is in front for " + narrow(name));
    if (!front)
        return failedChecks;
    std::vector<INPUT> inputs;
    for (WORD key : keys)
        inputs.push_back(keyInput(key, false));
    for (size_t i = keys.size(); i-- > 0;)
        inputs.push_back(keyInput(keys[i], true));
    UINT sent = SendInput((UINT)inputs.size(), inputs.data(), sizeof(INPUT));
    report(sent == inputs.size(), "type " + narrow(name), L"SendInput sent " + std::to_wstring(sent));
    return failedChecks;
}

// The control with the keyboard focus in the main window's thread, or null.
HWND focusOf(HWND main) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info))
        return nullptr;
    return info.hwndFocus;
}

int cmdExpectFocus(int id) {
    HWND main = mainWindow();
    HWND focus = nullptr;
    bool ok = main != nullptr && waitFor([&] {
        focus = focusOf(main);
        return focus != nullptr && GetParent(focus) == main && GetDlgCtrlID(focus) == id;
    });
    std::wstring detail = focus == nullptr ? L"no focus" : L"focus on control " + std::to_wstring(GetDlgCtrlID(focus));
    report(ok, "control " + std::to_string(id) + " has the keyboard focus", detail);
    return failedChecks;
}

// A visible popup menu window of the program's process.
HWND programMenuWindow(DWORD pid) { return visibleWindowOfClass(pid, L"#32768"); }

int cmdExpectMenu(bool open) {
    HWND main = mainWindow();
    DWORD pid = main != nullptr ? processOf(main) : 0;
    bool ok = main != nullptr && waitFor([&] { return (programMenuWindow(pid) != nullptr) == open; });
    report(ok, open ? "a popup menu is open" : "no popup menu is open");
    return failedChecks;
}

} // namespace

int runKeyboardCommand(int argc, wchar_t **argv) {
    std::wstring command = argv[1];
    if (command == L"key" && argc > 2)
        return cmdKey(argv[2]);
    if (command == L"expect-focus" && argc > 2)
        return cmdExpectFocus(_wtoi(argv[2]));
    if (command == L"expect-menu" && argc > 2)
        return cmdExpectMenu(std::wstring(argv[2]) == L"open");
    return -1;
}
