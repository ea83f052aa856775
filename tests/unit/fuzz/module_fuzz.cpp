// libFuzzer target for the portable readers of a module's answers: the object
// listing, the properties dialog's attribute reads, the rename's search and
// writes, and key generation's mechanism list, generation and identifier.
// The module is scripted by the input: every return value, length, count and
// handle it gives comes from the next input bytes, so lengths and counts may
// lie (a count larger than the room, a value length that grows between the
// two calls, a search that never ends). Like a real module it never writes
// past a buffer it was given; the readers must never read past one either,
// nor hang. An exhausted input answers CKR_DEVICE_REMOVED.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "keygen_generate.h"
#include "object_attributes.h"
#include "object_reader.h"
#include "object_rename.h"

namespace {

const uint8_t *input = nullptr;
size_t left = 0;

bool exhausted() { return left == 0; }

uint8_t byte() {
    if (left == 0)
        return 0;
    --left;
    return *input++;
}

// Mostly small numbers; 0xF0 and above take the next four bytes (huge
// lengths, CK_UNAVAILABLE_INFORMATION as 0xFFFFFFFF on 32-bit fields).
CK_ULONG number() {
    uint8_t b = byte();
    if (b < 0xF0)
        return b;
    if (b == 0xFF)
        return CK_UNAVAILABLE_INFORMATION;
    CK_ULONG value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | byte();
    return value;
}

CK_RV answer() {
    static const CK_RV kAnswers[] = {CKR_BUFFER_TOO_SMALL,       CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID,
                                     CKR_GENERAL_ERROR,          CKR_DEVICE_REMOVED,      CKR_OBJECT_HANDLE_INVALID,
                                     CKR_OPERATION_NOT_INITIALIZED, CKR_FUNCTION_FAILED};
    if (exhausted())
        return CKR_DEVICE_REMOVED;
    uint8_t b = byte();
    return b < 0xC0 ? CKR_OK : kAnswers[b % (sizeof kAnswers / sizeof kAnswers[0])];
}

void fill(void *out, CK_ULONG room, CK_ULONG claimed) {
    CK_ULONG n = claimed < room ? claimed : room;
    for (CK_ULONG i = 0; i < n; ++i)
        ((uint8_t *)out)[i] = byte();
}

CK_RV CK_CALL_SPEC getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    CK_RV rv = answer();
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ULONG claimed = number();
        if (templ[i].pValue != nullptr)
            fill(templ[i].pValue, templ[i].ulValueLen, claimed);
        templ[i].ulValueLen = claimed;
    }
    return rv;
}

CK_RV CK_CALL_SPEC setAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return answer();
}

CK_RV CK_CALL_SPEC findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return answer(); }

CK_RV CK_CALL_SPEC findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    CK_RV rv = answer();
    CK_ULONG n = exhausted() ? 0 : number();
    for (CK_ULONG i = 0; i < n && i < max; ++i)
        out[i] = number();
    *count = n;
    return rv;
}

CK_RV CK_CALL_SPEC findObjectsFinal(CK_SESSION_HANDLE) { return answer(); }

CK_RV CK_CALL_SPEC getMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    CK_RV rv = answer();
    CK_ULONG n = number();
    if (list != nullptr)
        for (CK_ULONG i = 0; i < n && i < *count; ++i)
            list[i] = byte() < 0x80 ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN;
    *count = n;
    return rv;
}

CK_RV CK_CALL_SPEC getMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR info) {
    CK_RV rv = answer();
    info->ulMinKeySize = number();
    info->ulMaxKeySize = number();
    info->flags = number();
    return rv;
}

CK_RV CK_CALL_SPEC generateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                                   CK_ULONG, CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    CK_RV rv = answer();
    *publicKey = number();
    *privateKey = number();
    return rv;
}

CK_RV CK_CALL_SPEC destroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return answer(); }

bool showRow(void *, int, CK_OBJECT_HANDLE, const ObjectRecord *) { return byte() != 0xEE; }
void showFailure(void *, int) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    static CK_FUNCTION_LIST list;
    memset(&list, 0, sizeof list);
    list.C_GetAttributeValue = getAttributeValue;
    list.C_SetAttributeValue = setAttributeValue;
    list.C_FindObjectsInit = findObjectsInit;
    list.C_FindObjects = findObjects;
    list.C_FindObjectsFinal = findObjectsFinal;
    list.C_GetMechanismList = getMechanismList;
    list.C_GetMechanismInfo = getMechanismInfo;
    list.C_GenerateKeyPair = generateKeyPair;
    list.C_DestroyObject = destroyObject;
    // The first byte chooses the reader; the rest is the module's script.
    uint8_t which = data[0];
    input = data + 1;
    left = size - 1;
    switch (which % 5) {
    case 0: {
        CK_OBJECT_HANDLE handles[32];
        ListingSink sink = {nullptr, showRow, showFailure};
        listTokenObjects(&list, 1, handles, 32, &sink);
        break;
    }
    case 1: {
        std::vector<PropertyRow> rows;
        std::vector<unsigned char> certificate;
        readObjectProperties(&list, 1, 5, &rows, &certificate);
        copyText(rows);
        break;
    }
    case 2: {
        RenameSubject subject;
        readRenameSubject(&list, 1, 5, &subject);
        std::vector<RenameObject> objects;
        if (collectRenameObjects(&list, 1, 5, true, &objects) == CKR_OK) {
            RenameOutcome outcome = renameObjects(&list, 1, objects, "new label");
            renameFailureText(objects, outcome, "new label");
        }
        break;
    }
    case 3: {
        KeyGenerationOffers offers;
        readKeyGenerationOffers(&list, 0, &offers);
        break;
    }
    default: {
        KeyGenOutcome outcome;
        generateKeyPairOn(&list, 1, keyTypes[(which / 5) % KEY_TYPE_COUNT], (const unsigned char *)"pair", 4,
                          &outcome);
        wchar_t text[400];
        keyGenMessage(outcome, text, 400);
        break;
    }
    }
    return 0;
}
