// The listing's conversation with the module: the search over token objects,
// one handle per C_FindObjects, and the attribute reads in their fixed groups.
// Portable: standard library and pkcs11.h only; the window side receives rows
// and failures through the sink.
#ifndef QUENVAR_OBJECT_READER_H
#define QUENVAR_OBJECT_READER_H

#include "object_rules.h"
#include "pkcs11.h"

// Results of listTokenObjects.
enum {
    LISTING_DONE = 0,        // every object listed, or the row capacity reached
    LISTING_NOT_STARTED = 1, // C_FindObjectsInit or C_FindObjects failed
    LISTING_READ_FAILED = 2, // an attribute read failed; earlier rows stay
    LISTING_STOPPED = 3      // the sink refused a row (the list was changed under the listing)
};

// Failures the sink is told about before the search is closed.
enum { FAILURE_FIND = 1, FAILURE_READ = 2 };

struct ListingSink {
    void *context;
    // Row `row` is ready; its handle is already in the handle table. False
    // ends the listing (the search is closed, nothing is reported).
    bool (*showRow)(void *context, int row, CK_OBJECT_HANDLE handle, const ObjectRecord *record);
    // FAILURE_FIND or FAILURE_READ; the listing ends after this returns.
    void (*showFailure)(void *context, int failure);
};

// A read counts as good when it returns CKR_OK or CKR_ATTRIBUTE_TYPE_INVALID:
// the second only means the object lacks one of the attributes asked for.
bool attributeReadGood(CK_RV rv);

// Reads one object's attributes into record (which the caller has reset), in
// the listing's order. Returns CKR_OK, or the first result that is not good.
CK_RV readObjectAttributes(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle,
                           ObjectRecord *record);

// Lists the session's token objects. handles has `capacity` entries: all are
// set to 0 first, and entry i is written before row i is shown. The listing
// stops cleanly once `capacity` rows are shown.
int listTokenObjects(CK_FUNCTION_LIST *functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *handles,
                     int capacity, const ListingSink *sink);

#endif
