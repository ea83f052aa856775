// generateKeyPairWorker: the generation off the main thread (an RSA 4096 key
// on a real token takes a minute), with the buttons and lists held as for the
// listing and removal workers, then the token listed again with the new rows.
#include "keygen_win.h"

#include <stdlib.h>

#include "app_state.h"
#include "keygen_generate.h"
#include "object_browser.h"
#include "seams.h"
#include "window_thread.h"
#include "token_panel.h"

// What the worker hands to the window's thread when the token has answered.
struct KeyGenEnd {
    HWND progress;
    KeyGenOutcome outcome;
    SlotChoice choice;
    bool listAgain;
};

static void endKeyGenHere(void *context) {
    KeyGenEnd *end = (KeyGenEnd *)context;
    // The token has answered: the progress window goes before any message.
    endKeyGenProgress(end->progress);
    if (end->outcome.stage != KEYGEN_DONE) {
        wchar_t text[400];
        keyGenMessage(end->outcome, text, sizeof text / sizeof text[0]);
        showProgramBox(text, kKeyGenCaption, MB_ICONERROR);
    }
    EnableWindow(AppState.slotListView, TRUE);
    EnableWindow(AppState.objectListView, TRUE);
    // The list shows the token as it is now, while it still shows this token
    // (another may have been selected, or this one taken out, meanwhile);
    // not when the program is closing.
    end->listAgain = !programClosing() && slotChoiceShown(end->choice);
    if (end->listAgain)
        clearListView(AppState.objectListView);
}

static void restoreAfterKeyGenHere(void *) { releaseControlsAfterWorker(true); }

DWORD WINAPI generateKeyPairWorker(LPVOID parameter) {
    KeyGenJob *job = (KeyGenJob *)parameter;
    KeyGenEnd end;
    end.progress = job->progress;
    end.choice = {job->slot, job->tokenChanges};
    end.listAgain = false;
    // The pair is made whole (keys, then their identifier) even when the
    // window is closing meanwhile: closing waits for this worker.
    generateKeyPairOn(AppState.functionList, job->session, keyTypes[job->type], job->label, job->labelLength,
                      &end.outcome);
    free(job);

    runOnWindowThread(endKeyGenHere, &end);
    if (end.listAgain && listObjects(end.choice.slot) != 0)
        AppState.functionList->C_FindObjectsFinal(AppState.sessions[end.choice.slot]);
    runOnWindowThread(restoreAfterKeyGenHere, nullptr);
    return 0;
}
