// generateKeyPairWorker: the generation off the main thread (an RSA 4096 key
// on a real token takes a minute), with the buttons and lists held as for the
// listing and removal workers, then the token listed again with the new rows.
#include "keygen_win.h"

#include <stdlib.h>

#include "app_state.h"
#include "keygen_generate.h"
#include "object_browser.h"
#include "seams.h"
#include "token_panel.h"

DWORD WINAPI generateKeyPairWorker(LPVOID parameter) {
    KeyGenJob *job = (KeyGenJob *)parameter;
    EnableWindow(AppState.objectListView, FALSE);
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    AppState.workerBusy = 1;

    KeyGenOutcome outcome;
    generateKeyPairOn(AppState.functionList, job->session, keyTypes[job->type], job->label, job->labelLength,
                      &outcome);
    SlotChoice choice = {job->slot, job->tokenChanges};
    // The token has answered: the progress window goes before any message.
    endKeyGenProgress(job->progress);
    free(job);
    if (outcome.stage != KEYGEN_DONE) {
        wchar_t text[400];
        keyGenMessage(outcome, text, sizeof text / sizeof text[0]);
        showMessageBox(nullptr, text, kKeyGenCaption, MB_ICONERROR);
    }

    EnableWindow(AppState.slotListView, TRUE);
    EnableWindow(AppState.objectListView, TRUE);
    // The list shows the token as it is now, while it still shows this token
    // (another may have been selected, or this one taken out, meanwhile).
    if (slotChoiceShown(choice)) {
        clearListView(AppState.objectListView);
        if (listObjects(choice.slot) != 0)
            AppState.functionList->C_FindObjectsFinal(AppState.sessions[choice.slot]);
    }

    restoreButtonsAfterWorker();
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    AppState.workerBusy = 0;
    return 0;
}
