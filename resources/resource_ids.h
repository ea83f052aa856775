// Resource, control and command ids of the token manager. One header so that the
// .rc scripts, the window code and the tests agree on every number.
#ifndef QUENVAR_RESOURCE_IDS_H
#define QUENVAR_RESOURCE_IDS_H

// Icon of the main window class (large and small).
#define IDI_APP_ICON 113

// Keyboard shortcuts of the main window (F5: "Display objects").
#define IDR_MAIN_ACCELERATORS 400

// Dialog templates of the modal dialogs (owned by the main window).
#define IDD_INIT_TOKEN 104
#define IDD_CHANGE_PIN 105
#define IDD_UNBLOCK_PIN 106
#define IDD_PFX_IMPORT 112
#define IDD_LOGIN 113
#define IDD_PIN_POLICY 115
#define IDD_CHANGE_SO_PIN 116

// Controls of the PFX import dialog.
#define IDC_PFX_PASSWORD 1003
#define IDC_PFX_CHAIN 1009
#define IDC_PFX_EXTRACTABLE 1010

// Controls of the main window.
#define IDC_SLOT_LIST 110
#define IDC_TOKEN_INFO 120
#define IDC_OBJECT_LIST 130
#define IDC_TOKEN_GROUP 140
#define IDC_OBJECT_GROUP 150
#define IDC_ADMIN_GROUP 160
#define IDC_CELL_EDIT 180

// Commands; the token and admin buttons carry them as their control ids.
#define IDM_LOGIN 101
#define IDM_SET_DEFAULT_PIN 102
#define IDM_CHANGE_PIN 103
#define IDM_DISPLAY_OBJECTS 104
#define IDM_DELETE_OBJECTS 105
#define IDM_IMPORT_CERT 106
#define IDM_EXPORT_CERT 107
#define IDM_CLEAR_TOKEN 201
#define IDM_UNBLOCK_PIN 202
#define IDM_CHANGE_SO_PIN 203
#define IDM_PIN_POLICY 204

// Commands of the object list's context menu: key pairs and certificate
// requests (enrol/), an object's attributes and its label (objects/).
#define IDM_GENERATE_KEY_PAIR 301
#define IDM_CERT_REQUEST 302
#define IDM_OBJECT_PROPERTIES 303
#define IDM_RENAME_OBJECT 304

// Dialog templates of those commands.
#define IDD_GENERATE_KEY_PAIR 301
#define IDD_CERT_REQUEST 302
#define IDD_OBJECT_PROPERTIES 303
#define IDD_RENAME_OBJECT 304

// Controls of the "Generate key pair" dialog (3000 to 3049).
#define IDC_KEYGEN_TYPE 3000
#define IDC_KEYGEN_LABEL 3001
#define IDC_KEYGEN_PROGRESS_TEXT 3010
#define IDC_KEYGEN_PROGRESS_BAR 3011
#define IDC_KEYGEN_NOTE 3002


// Controls of the "Certificate request" dialog (3050 to 3099).
#define IDC_REQUEST_KEY 3050          // which key signs (read-only text)
#define IDC_REQUEST_COMMON_NAME 3051
#define IDC_REQUEST_ORGANISATION 3052
#define IDC_REQUEST_UNIT 3053
#define IDC_REQUEST_LOCALITY 3054
#define IDC_REQUEST_STATE 3055
#define IDC_REQUEST_COUNTRY 3056
#define IDC_REQUEST_EMAIL 3057
#define IDC_REQUEST_ALT_NAMES 3058
#define IDC_REQUEST_KIND_REQUEST 3059   // radio: a PKCS#10 request
#define IDC_REQUEST_KIND_SELF_SIGNED 3060 // radio: a self-signed certificate on the token
#define IDC_REQUEST_DAYS 3061
#define IDC_REQUEST_DAYS_LABEL 3062


// Controls of the "Object properties" and "Rename object" dialogs (3100 to 3199).
#define IDC_PROPERTIES_OBJECT 3100
#define IDC_PROPERTIES_LIST 3101
#define IDC_PROPERTIES_COPY_ALL 3102
#define IDC_RENAME_CURRENT 3110
#define IDC_RENAME_NEW 3111
#define IDC_RENAME_SAME_ID 3112


#endif
