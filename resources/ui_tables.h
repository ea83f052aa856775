// The main window's fixed tables: buttons, list-view columns and the token
// information rows. Plain data, shared by the window code and the tests.
#ifndef QUENVAR_UI_TABLES_H
#define QUENVAR_UI_TABLES_H

enum {
    TOKEN_BUTTON_COUNT = 7,
    ADMIN_BUTTON_COUNT = 3,
    SLOT_COLUMN_COUNT = 2,
    TOKEN_INFO_COLUMN_COUNT = 2,
    OBJECT_COLUMN_COUNT = 8,
    TOKEN_INFO_ROW_COUNT = 6
};

// Indices into tokenButtons / tokenButtonTable.
enum {
    BTN_LOGIN = 0,
    BTN_SET_DEFAULT_PIN = 1,
    BTN_CHANGE_PIN = 2,
    BTN_DISPLAY_OBJECTS = 3,
    BTN_DELETE = 4,
    BTN_IMPORT = 5,
    BTN_EXPORT = 6
};

// Caption (8-bit, at most 31 characters), then size, position and command id.
struct ButtonTableRow {
    char caption[32];
    int width;
    int height;
    int x;
    int y;
    int commandId;
};

struct ColumnTableRow {
    char caption[32];
    int width;
};

// A control of the main window other than the buttons: its id, then its
// position and size in client pixels at 96 DPI.
struct ControlPlaceRow {
    int id;
    int x;
    int y;
    int width;
    int height;
};

enum { MAIN_CONTROL_PLACE_COUNT = 6 };

extern const ButtonTableRow tokenButtonTable[TOKEN_BUTTON_COUNT];
extern const ButtonTableRow adminButtonTable[ADMIN_BUTTON_COUNT];
// The fourth admin button, PIN policy: enabled only for a token with a policy.
extern const ButtonTableRow pinPolicyButtonRow;
extern const ColumnTableRow slotColumnTable[SLOT_COLUMN_COUNT];
extern const ColumnTableRow tokenInfoColumnTable[TOKEN_INFO_COLUMN_COUNT];
extern const ColumnTableRow objectColumnTable[OBJECT_COLUMN_COUNT];
// The lists and group boxes (the "Admin tools" group exists in administrator
// mode only).
extern const ControlPlaceRow mainControlPlaces[MAIN_CONTROL_PLACE_COUNT];
// Captions of the six token information rows, in row order.
extern const wchar_t *const tokenInfoRowTable[TOKEN_INFO_ROW_COUNT];

#endif
