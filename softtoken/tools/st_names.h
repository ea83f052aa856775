// Names of the return codes, for softtoken-ctl's fault command and status.
#ifndef QUENVAR_ST_NAMES_H
#define QUENVAR_ST_NAMES_H

#include <string>

#include "pkcs11.h"

// nullptr for a code without a name.
const char *stRvName(CK_RV rv);
// "CKR_DEVICE_ERROR" or a hex value such as "0x80000001".
bool stRvFromName(const std::string &name, CK_RV *rv);

#endif
