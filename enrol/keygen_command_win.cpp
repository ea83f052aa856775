// "Generate key pair..." (command 301): the key types the token offers, the
// dialog, then the worker that makes the pair on the token.
#include "enrol_commands.h"

#include <stdlib.h>
#include <string.h>

#include "app_state.h"
#include "keygen_generate.h"
#include "keygen_win.h"
#include "object_menu.h"
#include "resource_ids.h"
#include "seams.h"
#include "window_thread.h"
#include "token_panel.h"

const wchar_t kKeyGenCaption[] = L"Generate key pair";

static KeyGenJob *newJob(const ObjectTarget &target, const KeyGenDialogState &state) {
    KeyGenJob *job = (KeyGenJob *)calloc(1, sizeof(KeyGenJob));
    if (job == nullptr)
        return nullptr;
    job->slot = target.slot;
    job->tokenChanges = target.tokenChanges;
    job->session = target.session;
    job->type = state.chosenType;
    // The label goes to the token in UTF-8, its convention for labels.
    int n = WideCharToMultiByte(CP_UTF8, 0, state.label, -1, (char *)job->label, (int)sizeof job->label, nullptr,
                                nullptr);
    if (n <= 0) {
        free(job);
        return nullptr;
    }
    job->labelLength = (size_t)(n - 1);
    return job;
}

void generateKeyPairCommand(HWND mainWindow) {
    ObjectTarget target;
    if (!objectCommandAllowed(IDM_GENERATE_KEY_PAIR, &target))
        return;
    KeyGenDialogState state;
    memset(&state, 0, sizeof state);
    state.chosenType = -1;
    KeyGenerationOffers offers;
    readKeyGenerationOffers(AppState.functionList, (CK_SLOT_ID)target.slot, &offers);
    // The module lists a generation mechanism (the menu item is enabled) but
    // none of the sizes this program makes lies within its range.
    if (offeredKeyTypes(offers, state.offered) == 0) {
        showMessageBox(mainWindow, L"The token offers no key type that this program can generate.\r\n",
                       kKeyGenCaption, MB_ICONERROR);
        return;
    }
    GetLocalTime(&state.today);
    INT_PTR answer = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_GENERATE_KEY_PAIR), mainWindow,
                                     KeyPairDialog, (LPARAM)&state);
    if (answer != IDOK || state.chosenType < 0)
        return;
    // The token the user chose was taken out or replaced while the dialog
    // was up: its session now stands for nothing, or for another token.
    if (!objectTargetCurrent(target)) {
        showMessageBox(mainWindow,
                       L"The token was removed or changed while the dialog was open. No key pair was generated.\r\n",
                       kKeyGenCaption, MB_ICONERROR);
        return;
    }
    // Another worker started meanwhile; the command would have been greyed.
    if (AppState.workerBusy)
        return;
    KeyGenJob *job = newJob(target, state);
    if (job == nullptr)
        return;
    // Busy from now on, so that a command arriving before the thread runs
    // finds the menu held.
    holdControlsForWorker(true);
    job->progress = showKeyGenProgress(mainWindow);
    HWND progress = job->progress;
    if (startWorker(generateKeyPairWorker, job))
        return;
    endKeyGenProgress(progress);
    free(job);
    releaseControlsAfterWorker(true);
}
