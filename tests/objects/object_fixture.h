// Fixture for the object browser in the live window: a software token filled
// by the test through its own session, the two commands, and a wait for their
// worker to finish by pumping until the worker's last steps have happened.
#ifndef QTM_OBJECT_FIXTURE_H
#define QTM_OBJECT_FIXTURE_H

#include <string>
#include <vector>

#include "app_fixture.h"

struct Attr {
    CK_ATTRIBUTE_TYPE type;
    std::vector<unsigned char> value;
};

Attr ulongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
Attr boolAttr(CK_ATTRIBUTE_TYPE type, bool value);
Attr bytesAttr(CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char> &value);
Attr textAttr(CK_ATTRIBUTE_TYPE type, const std::string &text);

// Template pieces for the usual objects; CKA_TOKEN is added by createObject.
std::vector<Attr> dataObject(const std::string &label, bool isPrivate = false);
std::vector<Attr> keyObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, const std::string &label,
                            const std::vector<unsigned char> &id);

extern const char kUserPin[];
extern const std::vector<unsigned char> kP256, kSecp521r1, kBrainpoolP512r1;

class ObjectBrowserTest : public AppTest {
  protected:
    // One slot (or `slots`, the others empty) with a factory token in slot 0
    // whose user PIN is kUserPin, the window started on it, and the test's own
    // read/write session on it.
    void startWithToken(bool adminMode = false, int slots = 1);
    void TearDown() override;

    CK_OBJECT_HANDLE createObject(std::vector<Attr> attrs);
    void loginUser();
    void loginSo();
    void logout();

    // Command 104 or 105 (through the handler or as WM_COMMAND) and the wait
    // for the worker it starts.
    void display(bool viaWindow = false);
    void remove(bool viaWindow = false);
    // Selects exactly these rows of the object list.
    void selectObjectRows(const std::vector<int> &rows);
    void reselectSlot(int row);

    std::vector<std::vector<std::wstring>> objectRows() const;
    std::vector<std::wstring> objectColumn(int column) const;

    CK_SESSION_HANDLE fillSession = 0;
};

#endif
