// What the "Generate key pair" command, its dialog and its worker share.
#ifndef QUENVAR_KEYGEN_WIN_H
#define QUENVAR_KEYGEN_WIN_H

#include <windows.h>

#include <stddef.h>

#include "keygen_rules.h"
#include "pkcs11.h"

// The label edit holds at most this many characters; in UTF-8 they fit
// KEYGEN_LABEL_BYTES.
enum { KEYGEN_LABEL_CHARS = 128 };

extern const wchar_t kKeyGenCaption[]; // "Generate key pair"

// The dialog's input and answer: which key types to offer and the date of the
// default label in; the chosen type (index into keyTypes) and label out.
struct KeyGenDialogState {
    bool offered[KEY_TYPE_COUNT];
    SYSTEMTIME today;
    int chosenType;
    wchar_t label[KEYGEN_LABEL_CHARS];
};

// The dialog procedure (template IDD_GENERATE_KEY_PAIR); lParam of
// WM_INITDIALOG is the KeyGenDialogState. Ends with IDOK once a type is chosen
// and the label is not empty, IDCANCEL otherwise.
INT_PTR CALLBACK KeyPairDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// What the worker makes, on which token; malloc'd by the command, freed by
// the worker.
struct KeyGenJob {
    int slot;
    LONG tokenChanges; // of the slot when the user gave the command
    CK_SESSION_HANDLE session;
    int type;          // index into keyTypes
    unsigned char label[KEYGEN_LABEL_BYTES];
    size_t labelLength;
    HWND progress; // the progress window, or null; the worker ends it
};

// The progress window over OWNER while the token works: a moving bar and the
// seconds gone ("The token is making the key pair: N s"). Null when it cannot
// be made; the generation goes on without it.
HWND showKeyGenProgress(HWND owner);
// Ends it (from any thread); null does nothing.
void endKeyGenProgress(HWND progress);

// Thread entry: generates the pair, tells the user when the module refused,
// lists the token again and gives the controls back.
DWORD WINAPI generateKeyPairWorker(LPVOID job);

#endif
