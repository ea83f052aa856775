#include "bridge_slots.h"

#include <mutex>
#include <vector>

static std::mutex slotsLock;
static std::vector<CK_SLOT_ID> slotIds;  // index: the number the program sees

// An id outside what a module hands out for a number no slot has.
static const CK_SLOT_ID kNoSlotBase = 1UL << 63;

static W_ULONG numberLocked(CK_SLOT_ID id) {
    for (size_t i = 0; i < slotIds.size(); ++i)
        if (slotIds[i] == id)
            return (W_ULONG)i;
    slotIds.push_back(id);
    return (W_ULONG)(slotIds.size() - 1);
}

CK_RV refreshSlotNumbers(CK_FUNCTION_LIST *p11) {
    std::vector<CK_SLOT_ID> list;
    CK_RV rv;
    // The list may grow between the two calls: ask again until it fits.
    for (int attempt = 0; attempt < 8; ++attempt) {
        CK_ULONG count = 0;
        rv = p11->C_GetSlotList(CK_FALSE, nullptr, &count);
        if (rv != CKR_OK)
            return rv;
        list.resize(count + 1);
        rv = p11->C_GetSlotList(CK_FALSE, list.data(), &count);
        if (rv == CKR_OK) {
            list.resize(count);
            break;
        }
        if (rv != CKR_BUFFER_TOO_SMALL)
            return rv;
    }
    if (rv != CKR_OK)
        return rv;
    std::lock_guard<std::mutex> hold(slotsLock);
    for (CK_SLOT_ID id : list)
        numberLocked(id);
    return CKR_OK;
}

CK_SLOT_ID nativeSlotId(CK_FUNCTION_LIST *p11, W_ULONG number) {
    for (int pass = 0; pass < 2; ++pass) {
        {
            std::lock_guard<std::mutex> hold(slotsLock);
            if (number < slotIds.size())
                return slotIds[number];
        }
        if (pass == 0 && refreshSlotNumbers(p11) != CKR_OK)
            break;
    }
    return kNoSlotBase | number;
}

W_ULONG slotNumber(CK_SLOT_ID id) {
    std::lock_guard<std::mutex> hold(slotsLock);
    return numberLocked(id);
}
