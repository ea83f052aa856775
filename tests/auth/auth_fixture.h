// Fixture for the PIN dialogs in the live window: one software token in a
// chosen state, the commands run on this thread with their dialogs driven by
// rounds, and the token's state read back through the test's own session.
#ifndef QTM_AUTH_FIXTURE_H
#define QTM_AUTH_FIXTURE_H

#include <string>
#include <vector>

#include "app_fixture.h"

extern const char kUserPin[];     // the user PIN of a token with one
extern const char kFactorySo[];   // the SO PIN a token is made with

enum TokenState {
    TOKEN_FACTORY,        // no user PIN yet
    TOKEN_USER_PIN,       // user PIN set, nobody logged in
    TOKEN_USER_LOGGED_IN, // ... and the user logged in
    TOKEN_SO_LOGGED_IN,   // user PIN set, the SO logged in
    TOKEN_USER_FINAL_TRY, // user PIN with one try left
    TOKEN_USER_LOCKED,    // user PIN locked
    TOKEN_SO_LOCKED,      // SO PIN locked
    TOKEN_SO_COUNT_LOW    // one failed SO login behind it
};

struct Box {
    HWND owner;
    std::wstring text;
    std::wstring caption;
    UINT flags;
};

class AuthTest : public AppTest {
  protected:
    // One slot with a token in this state; the window started on it.
    // model: the token's model text (one with "e" has no PIN policy).
    // slots: how many slots the store has (the token is in slot 0).
    void startToken(TokenState state, bool adminMode = false, const std::string &model = "", int slots = 1);
    void TearDown() override;

    // Runs a command of the main window (its WM_COMMAND) with the dialog
    // driver answering its dialogs.
    DialogDriverReport run(int command, const std::vector<DialogRound> &rounds);

    std::vector<Box> boxes() const;
    CK_ULONG appSessionState() const; // the state of the program's session of slot 0
    CK_FLAGS tokenFlags() const;
    CK_RV tryLogin(CK_USER_TYPE who, const std::string &pin); // through the test's session, logged out after
    std::wstring loginCaption() const;
    std::wstring slotStatus() const; // column 1 of slot row 0

    // A round that fills the fields, sets the radios/check boxes and presses
    // the button; it remembers the dialog in `dialog` and runs `inspect` first.
    DialogRound round(const std::vector<std::pair<int, std::wstring>> &fields, int button = IDOK,
                      std::function<void(HWND)> inspect = nullptr,
                      const std::vector<std::pair<int, bool>> &checks = {});
    // Checks one recorded box; owner is the dialog unless noOwner (then the
    // main window, or the dialog that stands over it).
    void expectBox(size_t index, const std::wstring &text, const std::wstring &caption, UINT flags,
                   bool noOwner = false);

    CK_SESSION_HANDLE own = 0; // the test's own session on slot 0
    HWND dialog = nullptr;     // the last dialog a round ran in
};

// Writes QuenvarTokenManager.ini beside the test executable (empty text: no
// file); removed again at the end of the test.
void writeSettingsFile(const std::string &text);

// A round's inspect that checks the focus and the texts of fields.
std::function<void(HWND)> expectFocusAndTexts(int focusId, const std::vector<std::pair<int, std::wstring>> &texts);

#endif
