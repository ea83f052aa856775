// The token panel's portable types that the global record and every floor
// above it share: the slot limit and the classes the button-state rule works
// with. Portable: no header of its own beyond the language's.
#ifndef QUENVAR_PANEL_TYPES_H
#define QUENVAR_PANEL_TYPES_H

// Slot ids index 64-entry arrays and are row numbers of the slot list.
enum { MAX_SLOTS = 64 };

// What the button-state rule does to one token button.
enum ButtonAction { BUTTON_UNCHANGED = 0, BUTTON_ENABLE = 1, BUTTON_DISABLE = 2 };

// Who is logged in, as far as the buttons care.
enum LoginClass { LOGIN_NOBODY = 0, LOGIN_USER = 1, LOGIN_SO = 2 };

#endif
