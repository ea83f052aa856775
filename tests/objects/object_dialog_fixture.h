// Helpers of the properties and rename tests in the live window: a dialog's
// list read back, the object list's context menu opened on the window and its
// item states read from the popup, and the wait for the listing a rename starts.
#ifndef QTM_OBJECT_DIALOG_FIXTURE_H
#define QTM_OBJECT_DIALOG_FIXTURE_H

#include <map>
#include <string>
#include <vector>

#include "object_fixture.h"

class ObjectDialogTest : public ObjectBrowserTest {
  protected:
    // The states (MF_GRAYED / MF_ENABLED ...) of the context menu's items
    // 301..304, as the popup opened by WM_CONTEXTMENU from the object list
    // (keyboard form) shows them; the menu is dismissed. Empty when no popup
    // appeared.
    std::map<int, UINT> contextMenuStates();
    // The rows of a dialog's list view: name and value.
    static std::vector<std::pair<std::wstring, std::wstring>> dialogRows(HWND dialog, int listId);
    // The value of the row NAME, or "<none>".
    static std::wstring valueOf(const std::vector<std::pair<std::wstring, std::wstring>> &rows,
                                const std::wstring &name);
    // Pumps until the listing started by a command has ended; sessionInfoBefore
    // is the count of C_GetSessionInfo calls taken when the command returned.
    void waitForListing(long sessionInfoBefore);
    // CKA_LABEL of an object as the module holds it.
    std::string labelOf(CK_OBJECT_HANDLE handle);
    // Text on the clipboard (CF_UNICODETEXT), or "<empty>".
    static std::wstring clipboardText();
};

extern const std::vector<unsigned char> kPropsCertificate; // a self-signed EC certificate

#endif
