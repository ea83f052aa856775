/*
 * Serves the rename dialog: it reads the chosen object's label and CKA_ID, gathers the objects to
 * rename, writes the new label to each, undoes the writes at the first refusal, and builds the
 * messages. collectRenameObjects must run before renameObjects, because the oldLabel that describe
 * records is what the rollback writes back. The outcome's indexes point into that same vector, so
 * renameFailureText must get the vector that renameObjects used.
 */
#include "object_rename.h"

#include <string.h>

#include <set>

#include "object_attributes.h" // resultName: the dialogs' form of a return value
#include "object_rules.h"

const char renameEmptyLabelText[] = "Type the new label. An object cannot be renamed to an empty label.\r\n";
const char renameLongLabelText[] = "The new label is too long: a label holds at most 100 bytes of UTF-8.\r\n";
const char renameTokenGoneText[] =
    "The token was removed or changed while the dialog was open. Nothing was renamed.\r\n";

// RENAME_FOUND_MAX: as many objects as the object list has rows; a search
// that gives more (a module answering the same handles on every call never
// ends its search) is ended there, as the listing ends at its capacity.
enum { RENAME_FIND_BATCH = 16, RENAME_VALUE_MAX = 4096, RENAME_FOUND_MAX = 65536 };

// One attribute, its length asked first. An attribute the object lacks reads
// as empty.
static CK_RV readBytes(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       CK_ATTRIBUTE_TYPE type, std::vector<unsigned char> *out) {
    // The first call passes a null pValue, so the module reports only the length;
    // CKR_ATTRIBUTE_TYPE_INVALID means the object has no such attribute and yields an empty
    // vector.
    out->clear();
    CK_ATTRIBUTE query = {type, nullptr, 0};
    CK_RV rv = p11->C_GetAttributeValue(session, object, &query, 1);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID)
        return CKR_OK;
    if (rv != CKR_OK)
        return rv;
    // A length the module cannot give, or one above 4096 bytes (a 5000-byte value, say), becomes
    // CKR_ATTRIBUTE_SENSITIVE, so the caller stops instead of allocating it.
    if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION || query.ulValueLen > RENAME_VALUE_MAX)
        return CKR_ATTRIBUTE_SENSITIVE;
    if (query.ulValueLen == 0)
        return CKR_OK;
    out->assign(query.ulValueLen, 0);
    CK_ULONG size = query.ulValueLen;
    query.pValue = out->data();
    rv = p11->C_GetAttributeValue(session, object, &query, 1);
    if (rv != CKR_OK)
        return rv;
    // The second answer may shrink the value, and the resize below trims it; a value that grew
    // past the buffer is refused.
    if (query.ulValueLen > size)
        return CKR_GENERAL_ERROR;
    out->resize(query.ulValueLen);
    return CKR_OK;
}

CK_RV readRenameSubject(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        RenameSubject *subject) {
    // The CKA_ID is read only when the label read succeeded, so the first failing answer is the
    // one returned.
    CK_RV rv = readBytes(functions, session, object, CKA_LABEL, &subject->label);
    if (rv == CKR_OK)
        rv = readBytes(functions, session, object, CKA_ID, &subject->id);
    return rv;
}

static CK_RV describe(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle,
                      RenameObject *object) {
    object->handle = handle;
    // These defaults stand for objects that are not keys: objectTypeName then matches the class's
    // catch-all row.
    object->objectClass = 0;
    object->keyType = CK_UNAVAILABLE_INFORMATION;
    CK_ATTRIBUTE classQuery = {CKA_CLASS, &object->objectClass, sizeof object->objectClass};
    CK_RV rv = p11->C_GetAttributeValue(session, handle, &classQuery, 1);
    if (rv != CKR_OK)
        return rv;
    if (object->objectClass == CKO_PUBLIC_KEY || object->objectClass == CKO_PRIVATE_KEY ||
        object->objectClass == CKO_SECRET_KEY) {
        CK_ATTRIBUTE typeQuery = {CKA_KEY_TYPE, &object->keyType, sizeof object->keyType};
        // A key type that cannot be read is not fatal; the object is then named as an unknown key
        // of its class.
        if (p11->C_GetAttributeValue(session, handle, &typeQuery, 1) != CKR_OK)
            object->keyType = CK_UNAVAILABLE_INFORMATION;
    }
    return readBytes(p11, session, handle, CKA_LABEL, &object->oldLabel);
}

CK_RV collectRenameObjects(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           bool sameId, std::vector<RenameObject> *objects) {
    objects->clear();
    RenameObject chosen;
    CK_RV rv = describe(functions, session, object, &chosen);
    if (rv != CKR_OK)
        return rv;
    // Index 0 is always the chosen object, even when later steps fail.
    objects->push_back(chosen);
    if (!sameId)
        return CKR_OK;
    std::vector<unsigned char> id;
    rv = readBytes(functions, session, object, CKA_ID, &id);
    // A failed read returns its answer; an empty CKA_ID returns CKR_OK with only the chosen
    // object, since no other object can share it.
    if (rv != CKR_OK || id.empty())
        return rv;

    // The object list shows token objects: only those are renamed with it.
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE query[] = {{CKA_TOKEN, &onToken, sizeof onToken}, {CKA_ID, id.data(), (CK_ULONG)id.size()}};
    rv = functions->C_FindObjectsInit(session, query, 2);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_OBJECT_HANDLE> found;
    std::set<CK_OBJECT_HANDLE> seen;
    // The search ends at an error, an empty batch, a count above the 16 slots, or either bound.
    for (size_t calls = 0; calls < RENAME_FOUND_MAX && found.size() < RENAME_FOUND_MAX; ++calls) {
        CK_OBJECT_HANDLE batch[RENAME_FIND_BATCH];
        CK_ULONG count = 0;
        rv = functions->C_FindObjects(session, batch, RENAME_FIND_BATCH, &count);
        if (rv != CKR_OK || count == 0 || count > RENAME_FIND_BATCH)
            break;
        // A handle given twice is renamed once.
        for (CK_ULONG i = 0; i < count; ++i)
            if (seen.insert(batch[i]).second)
                found.push_back(batch[i]);
    }
    // The search is closed even after a failed C_FindObjects, and the earlier error outranks the
    // answer from closing it.
    CK_RV closed = functions->C_FindObjectsFinal(session);
    if (rv == CKR_OK)
        rv = closed;
    if (rv != CKR_OK)
        return rv;
    for (CK_OBJECT_HANDLE handle : found) {
        // The chosen object is normally among the results and already sits at index 0; skipping it
        // keeps it from being renamed twice.
        if (handle == object)
            continue;
        RenameObject other;
        // Any object that cannot be described ends the whole collection before a single label has
        // been written.
        rv = describe(functions, session, handle, &other);
        if (rv != CKR_OK)
            return rv;
        objects->push_back(other);
    }
    return CKR_OK;
}

static CK_RV setLabel(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle,
                      const unsigned char *label, size_t length) {
    // The cast drops const only because CK_ATTRIBUTE's pValue is not const.
    CK_ATTRIBUTE value = {CKA_LABEL, (void *)label, (CK_ULONG)length};
    return p11->C_SetAttributeValue(session, handle, &value, 1);
}

RenameOutcome renameObjects(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session,
                            const std::vector<RenameObject> &objects, const std::string &newLabel) {
    RenameOutcome outcome;
    outcome.renamed = true;
    outcome.refusedIndex = 0;
    outcome.refusal = CKR_OK;
    // Example: with three objects where the third refuses (i = 2), k runs 1 then 0. If both
    // restores fail, inserting at the front gives keptNew [0, 1], with keptAnswers in the same
    // order.
    for (size_t i = 0; i < objects.size(); ++i) {
        CK_RV rv = setLabel(functions, session, objects[i].handle, (const unsigned char *)newLabel.data(),
                            newLabel.size());
        if (rv == CKR_OK)
            continue;
        outcome.renamed = false;
        outcome.refusedIndex = i;
        outcome.refusal = rv;
        // The objects renamed so far get their old labels back, the last first.
        for (size_t k = i; k-- > 0;) {
            const std::vector<unsigned char> &old = objects[k].oldLabel;
            // An empty old label is written back as a null pointer with length 0.
            CK_RV back = setLabel(functions, session, objects[k].handle, old.empty() ? nullptr : old.data(), old.size());
            if (back != CKR_OK) {
                outcome.keptNew.insert(outcome.keptNew.begin(), k);
                outcome.keptAnswers.insert(outcome.keptAnswers.begin(), back);
            }
        }
        break;
    }
    return outcome;
}

// Valid UTF-8 passes through unchanged; any other bytes become hexadecimal so that the message
// stays UTF-8.
static std::string labelText(const std::vector<unsigned char> &label) {
    if (validUtf8(label.data(), label.size()))
        return std::string(label.begin(), label.end());
    return hexText(label.data(), label.size());
}

std::string renameObjectName(const RenameObject &object) {
    // The type names are the object list's (plain ASCII).
    const wchar_t *wide = objectTypeName(object.objectClass, object.keyType);
    std::string type;
    for (; *wide != 0; ++wide)
        type += (char)*wide;
    return type + " \"" + labelText(object.oldLabel) + "\"";
}

std::string renameFailureText(const std::vector<RenameObject> &objects, const RenameOutcome &outcome,
                              const std::string &newLabel) {
    // An index outside the vector gives an empty text instead of reading past its end.
    if (outcome.renamed || outcome.refusedIndex >= objects.size())
        return "";
    std::string text = "The " + renameObjectName(objects[outcome.refusedIndex]) +
                       " could not be renamed: the module answered " + resultName(outcome.refusal) + ".\r\n";
    if (outcome.keptNew.empty()) {
        // When index 0 refused, nothing was written at all; otherwise each earlier write was
        // successfully undone.
        text += outcome.refusedIndex == 0
                    ? "Nothing was renamed.\r\n"
                    : "The objects renamed before it have their old labels again. Nothing was renamed.\r\n";
        return text;
    }
    // Each listed object is paired by position with the answer its restore got.
    text += "Putting the old labels back failed: these objects keep the new label \"" + newLabel + "\":\r\n";
    for (size_t i = 0; i < outcome.keptNew.size(); ++i)
        text += renameObjectName(objects[outcome.keptNew[i]]) + " (" + resultName(outcome.keptAnswers[i]) + ")\r\n";
    return text;
}

std::string renameReadFailureText(CK_RV rv) {
    return "The object to rename could not be read: the module answered " + resultName(rv) + ".\r\n";
}
