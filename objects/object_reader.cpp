/*
 * Lists a session's token objects and reads each object's attributes in groups chosen by its
 * class. listTokenObjects runs one search, fetching one handle per C_FindObjects call, stores it
 * in the handle table, reads its attributes through readObjectAttributes and hands the row to the
 * sink. Every exit after a successful C_FindObjectsInit closes the search with C_FindObjectsFinal.
 * A missing attribute counts as a good read, so an object lacking one still gets its row.
 */
#include "object_reader.h"

#include <string.h>

bool attributeReadGood(CK_RV rv) { return rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID; }

CK_RV readObjectAttributes(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle,
                           ObjectRecord *record) {
    // The common group of four attributes; the class read here decides what else is asked for.
    CK_RV rv = functions->C_GetAttributeValue(session, handle, record->common, 4);
    if (!attributeReadGood(rv))
        return rv;
    CK_OBJECT_CLASS objectClass = record->objectClass;
    if (objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY) {
        rv = functions->C_GetAttributeValue(session, handle, record->keyGroup, 3);
        if (!attributeReadGood(rv))
            return rv;
        // A certificate has no key type, so it stays 0 (RSA) and the modulus
        // size is asked for; the module answers that the attribute is invalid.
        if (record->keyGroup[0].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
            // The key type decides which one-attribute group follows; any other type reads nothing
            // more.
            if (record->keyType == CKK_RSA)
                rv = functions->C_GetAttributeValue(session, handle, record->modulusGroup, 1);
            else if (record->keyType == CKK_EC)
                rv = functions->C_GetAttributeValue(session, handle, record->ecGroup, 1);
        }
    } else if (objectClass == CKO_SECRET_KEY) {
        rv = functions->C_GetAttributeValue(session, handle, record->secretGroup, 4);
    }
    // A final CKR_ATTRIBUTE_TYPE_INVALID also becomes CKR_OK.
    return attributeReadGood(rv) ? CKR_OK : rv;
}

int listTokenObjects(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *handles,
                     int capacity, const ListingSink *sink) {
    // The whole table is zeroed, so no handle from an earlier listing stays past the new rows.
    memset(handles, 0, (size_t)capacity * sizeof handles[0]);
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[1] = {{CKA_TOKEN, &onToken, sizeof onToken}};
    if (functions->C_FindObjectsInit(session, search, 1) != CKR_OK)
        return LISTING_NOT_STARTED;
    ObjectRecord record;
    resetObjectRecord(&record);
    for (int row = 0;; ++row) {
        if (row >= capacity) {
            // The table is full: end the search as if the token had no more.
            functions->C_FindObjectsFinal(session);
            return LISTING_DONE;
        }
        // A module that finds nothing need not write the handle; the entry
        // then stays 0, "no object".
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        if (functions->C_FindObjects(session, &handle, 1, &count) != CKR_OK) {
            sink->showFailure(sink->context, FAILURE_FIND);
            functions->C_FindObjectsFinal(session);
            return LISTING_NOT_STARTED;
        }
        // Stored even when count is 0, so the entry after the last row is CK_INVALID_HANDLE.
        handles[row] = handle;
        if (count == 0) {
            functions->C_FindObjectsFinal(session);
            return LISTING_DONE;
        }
        if (readObjectAttributes(functions, session, handle, &record) != CKR_OK) {
            sink->showFailure(sink->context, FAILURE_READ);
            functions->C_FindObjectsFinal(session);
            return LISTING_READ_FAILED;
        }
        if (!sink->showRow(sink->context, row, handle, &record)) {
            functions->C_FindObjectsFinal(session);
            return LISTING_STOPPED;
        }
        // Reset before the next object, so no value carries over from this one.
        resetObjectRecord(&record);
    }
}
