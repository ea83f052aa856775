// Slot numbers as the Windows program sees them: the native module's slots as
// 0..n-1 in the module's order, each number kept for as long as the process
// runs (a native module may use large ids, or add slots as tokens are made).
#ifndef QUENVAR_BRIDGE_SLOTS_H
#define QUENVAR_BRIDGE_SLOTS_H

#include "bridge_types.h"

// Learns the native slots the module lists now (new ones get the next numbers).
CK_RV refreshSlotNumbers(CK_FUNCTION_LIST *p11);
// The native id of a number; a number no slot has maps to an id no slot has,
// so that the module itself answers the call (CKR_SLOT_ID_INVALID, or
// CKR_CRYPTOKI_NOT_INITIALIZED first).
CK_SLOT_ID nativeSlotId(CK_FUNCTION_LIST *p11, W_ULONG number);
// The number of a native id, given one now if it has none yet.
W_ULONG slotNumber(CK_SLOT_ID id);

#endif
