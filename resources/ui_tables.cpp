/*
 * Holds the data behind the main window's fixed layout: the rows of each button table, the places
 * of the lists and group boxes, the column captions and widths of the three list views, and the
 * captions of the token information rows. Each array is sized by a count from the header.
 */
#include "ui_tables.h"

#include "resource_ids.h"

// Rows are in BTN_ index order, so BTN_DELETE (4) is the "Delete" row. The first three buttons
// stack near x 529; the last four sit in one row at y 165, 170 pixels apart.
const ButtonTableRow tokenButtonTable[TOKEN_BUTTON_COUNT] = {
    {"Login", 125, 22, 529, 32, IDM_LOGIN},
    {"Set default user pincode", 125, 22, 529, 75, IDM_SET_DEFAULT_PIN},
    {"Change pincode", 125, 22, 529, 117, IDM_CHANGE_PIN},
    {"Display objects", 125, 22, 20, 165, IDM_DISPLAY_OBJECTS},
    {"Delete", 125, 22, 190, 165, IDM_DELETE_OBJECTS},
    {"Import Cert/PFX", 125, 22, 360, 165, IDM_IMPORT_CERT},
    {"Export certificate", 125, 22, 530, 165, IDM_EXPORT_CERT},
};

const ButtonTableRow adminButtonTable[ADMIN_BUTTON_COUNT] = {
    {"Clear token", 125, 22, 100, 465, IDM_CLEAR_TOKEN},
    {"Unblock user pincode", 125, 22, 270, 465, IDM_UNBLOCK_PIN},
    {"Change SO pincode", 125, 22, 440, 465, IDM_CHANGE_SO_PIN},
};

const ButtonTableRow pinPolicyButtonRow = {"PIN policy", 72, 22, 580, 465, IDM_PIN_POLICY};

// Each row is {id, x, y, width, height}.
const ControlPlaceRow mainControlPlaces[MAIN_CONTROL_PLACE_COUNT] = {
    {IDC_SLOT_LIST, 20, 32, 260, 105},   {IDC_TOKEN_INFO, 300, 32, 210, 105},
    {IDC_TOKEN_GROUP, 15, 15, 643, 130}, {IDC_OBJECT_LIST, 20, 200, 633, 240},
    {IDC_OBJECT_GROUP, 15, 150, 643, 300}, {IDC_ADMIN_GROUP, 15, 450, 643, 45},
};

const ColumnTableRow slotColumnTable[SLOT_COLUMN_COUNT] = {
    {"Token Name", 130},
    {"Login status", 130},
};

// The header of this list is hidden, so both columns carry the same caption.
const ColumnTableRow tokenInfoColumnTable[TOKEN_INFO_COLUMN_COUNT] = {
    {"Field", 85},
    {"Field", 120},
};

const ColumnTableRow objectColumnTable[OBJECT_COLUMN_COUNT] = {
    {"Handle", 70}, {"Type", 100},      {"Private", 70},     {"Modifiable", 70},
    {"Label", 225}, {"ID", 205},        {"Extractable", 85}, {"Key length", 95},
};

// The array is sized by TOKEN_INFO_ROW_COUNT, so a seventh caption here would not compile.
const wchar_t *const tokenInfoRowTable[TOKEN_INFO_ROW_COUNT] = {
    L"Slot ID:", L"Manufacturer:", L"Serial:", L"Model:", L"HW Version:", L"FW Version:",
};
