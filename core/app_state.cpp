#include "app_state.h"

#include <string.h>

AppStateRecord AppState = {
    nullptr, nullptr, 0, {0}, -1, {0}, {1}, 0, 0, 1, nullptr, nullptr, nullptr, {nullptr}, {nullptr},
    nullptr, {0}, {0}, {0}, 0, 0, 0, -1, {0},
};

void resetAppState() {
    // The PFX password may still be in the record: wipe it like any secret.
    SecureZeroMemory(AppState.pfxPassword, sizeof AppState.pfxPassword);
    memset(&AppState, 0, sizeof AppState);
    AppState.currentSlot = -1;
    AppState.publicWarningPending = 1;
    AppState.policySupported[0] = 1;
    AppState.objectListSlot = -1;
}
