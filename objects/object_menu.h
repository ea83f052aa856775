// The object list's context menu (right button, Shift+F10, the menu key): its
// items post their commands to the main window, which runs them through the
// command table like the buttons. The handlers ask the same rule again, so a
// command that arrives while its item would be greyed does nothing.
#ifndef QUENVAR_OBJECT_MENU_H
#define QUENVAR_OBJECT_MENU_H

#include <windows.h>

#include "object_menu_rules.h"
#include "pkcs11.h"

// What a context-menu command acts on: the selected token and, when exactly one
// object row is selected, that row's object (listed from the same token).
struct ObjectTarget {
    int slot;                 // -1: no usable token selected
    LONG tokenChanges;        // AppState.tokenChanges[slot] when the facts were read
    CK_SESSION_HANDLE session;
    int row;                  // -1: not exactly one object row selected
    CK_OBJECT_HANDLE object;  // AppState.objectHandles[row]
};

// Reads the facts of the rule on the calling (main) thread, asking the module
// for the login state, its mechanisms and the selected object's class.
void readObjectMenuFacts(ObjectMenuFacts *facts, ObjectTarget *target);

// True when the command may run now; target then says on what.
bool objectCommandAllowed(int command, ObjectTarget *target);

// A popup menu with the four items, each enabled or greyed by the rule.
HMENU buildObjectContextMenu(const ObjectMenuFacts &facts);

// WM_CONTEXTMENU of the main window: opens the menu when it came from the
// object list. position is the message's lParam (screen point, or -1 for the
// keyboard: the menu then opens at the selected row or the list's corner).
// Returns true when the message was the object list's.
bool showObjectContextMenu(HWND mainWindow, HWND fromWindow, LPARAM position);

// True while the token a command chose still holds the same token (no
// insertion or removal handled since) and the session is the one read then.
bool objectTargetCurrent(const ObjectTarget &target);

#endif
