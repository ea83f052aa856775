// The PFX source: opens a PKCS#12 file and hands over its certificates in the
// store's order, each with its exported RSA private key when it has one. The
// real one uses the CryptoAPI; tests put a fake in its place for what Wine's
// CryptoAPI cannot produce.
#ifndef QUENVAR_PFX_SOURCE_H
#define QUENVAR_PFX_SOURCE_H

#include <stddef.h>

#include <vector>

#include "cert_rules.h"

struct PfxCertificate {
    Bytes der;
    bool hasKey;
    int keyError;  // 0, or the importPfx code for a key that could not be exported (5, 6 or 7)
    Bytes keyBlob; // PRIVATEKEYBLOB when hasKey and keyError is 0; wiped by importPfx
};

// 0: *certificates filled; 3: not a PFX; 4: it cannot be opened with this
// password. Every key container the reader created is deleted before it
// returns, and every platform handle released.
typedef int (*PfxReader)(const unsigned char *bytes, size_t size, const wchar_t *password,
                         std::vector<PfxCertificate> *certificates);

int readPfxWithCryptoApi(const unsigned char *bytes, size_t size, const wchar_t *password,
                         std::vector<PfxCertificate> *certificates);

// The reader importPfx uses; nullptr puts the CryptoAPI one back.
void setPfxReader(PfxReader reader);
PfxReader currentPfxReader();

#endif
