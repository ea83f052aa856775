// "Rename object": which objects take the new label (the chosen one and, when
// the user asks, every token object that shares its non-empty CKA_ID: the key
// pair and its certificate), the writes, the way back when one object refuses,
// and the text that tells the user what happened. Portable: standard library
// and pkcs11.h only; texts are UTF-8.
#ifndef QUENVAR_OBJECT_RENAME_H
#define QUENVAR_OBJECT_RENAME_H

#include <string>
#include <vector>

#include "pkcs11.h"

enum { RENAME_LABEL_BYTES = 100 }; // what the object list's label column holds

struct RenameObject {
    CK_OBJECT_HANDLE handle;
    CK_OBJECT_CLASS objectClass;
    CK_KEY_TYPE keyType;
    std::vector<unsigned char> oldLabel; // empty when the object had none
};

// The chosen object's label and identifier, as the dialog shows them.
struct RenameSubject {
    std::vector<unsigned char> label;
    std::vector<unsigned char> id;
};
CK_RV readRenameSubject(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        RenameSubject *subject);

// The objects to rename, the chosen one first. With sameId and a non-empty
// CKA_ID, the token objects the session can see that carry the same CKA_ID
// follow, in the module's order. Returns CKR_OK or the first failing answer.
CK_RV collectRenameObjects(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           bool sameId, std::vector<RenameObject> *objects);

struct RenameOutcome {
    bool renamed;                   // every object took the new label
    size_t refusedIndex;            // the object that refused (when !renamed)
    CK_RV refusal;                  // its answer
    std::vector<size_t> keptNew;    // objects whose old label could not be put back
    std::vector<CK_RV> keptAnswers; // the answers of those attempts
};

// Sets CKA_LABEL on each object in order. At the first refusal the objects
// already renamed get their old labels back, last renamed first.
RenameOutcome renameObjects(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session,
                            const std::vector<RenameObject> &objects, const std::string &newLabel);

// "RSA private key "label"": an object as the messages name it (a label that is
// not UTF-8 is shown in hexadecimal).
std::string renameObjectName(const RenameObject &object);

// The message after a refusal (ends in "\r\n"). Empty when everything was renamed.
std::string renameFailureText(const std::vector<RenameObject> &objects, const RenameOutcome &outcome,
                              const std::string &newLabel);

// The dialog's own messages.
extern const char renameEmptyLabelText[];
extern const char renameLongLabelText[];
extern const char renameTokenGoneText[];
// "The object to rename could not be read: the module answered CKR_...\r\n"
std::string renameReadFailureText(CK_RV rv);

#endif
