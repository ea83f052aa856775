// Certificate import, PFX import, export and viewing: the routines behind the
// commands of cert_commands.h, callable on their own (tests, benchmark).
#ifndef QUENVAR_CERT_IMPORT_H
#define QUENVAR_CERT_IMPORT_H

#include <windows.h>

#include <vector>

#include "cert_rules.h"
#include "pkcs11.h"

// Files above this size are refused before they are read.
enum { CERT_FILE_LIMIT = 64 * 1024 * 1024 };

// Reads the whole file into *data (malloc; the caller frees it). 0; 2: it
// cannot be opened or read; 5: larger than CERT_FILE_LIMIT or no memory.
int readWholeFile(const wchar_t *path, unsigned char **data, size_t *size);

// The certificate bytes of a file: the PEM route, then the DER route. 0;
// 1: path shorter than 3 characters; 2: cannot be opened; 4: no certificate
// but a PFX; 5: neither (or too large).
int certificateBytesFromFile(const wchar_t *path, Bytes *der);

// Optional outputs of importCertificate for the PFX import. The identifier and
// the label are filled only from a parsed certificate; the subject always.
struct CertificateOutputs {
    Bytes *id;
    Bytes *label;
    Bytes *subject;
    CK_OBJECT_HANDLE *handle; // the new object, for a rollback
};

// Creates the certificate object on AppState.sessions[slotRow] from a file
// (used when `path` is given) or from DER bytes. Codes as in cert_rules.h;
// 10 + rv when C_CreateObject failed.
CertResult importCertificate(int slotRow, const wchar_t *path, const unsigned char *der, size_t derSize,
                      const CertificateOutputs *outputs);

// Empties the object list and lists the slot again on a worker thread
// (after telling a top-level window titled "CLASS", if any). False when the
// thread could not be started.
bool refreshObjectList(int slotRow);

// ---- PFX import ----

// importPfx codes besides 0 to 7 and 10 + rv.
enum {
    PFX_CERTIFICATE_INVALID = -1, // a certificate of the PFX could not be made an object
    PFX_KEY_NOT_RSA = -2,         // a private key is not an RSA key: nothing imported
    // A private key that matches no certificate of the file: nothing
    // imported, reported like a key that could not be read.
    PFX_KEY_WITHOUT_CERTIFICATE = 6
};

// Imports AppState.pfxPath with the 8-bit password onto the slot. All or
// nothing: objects created before a failure are destroyed again.
// *objectsTouched tells whether objects were created (and perhaps destroyed),
// so that the list is reloaded.
CertResult importPfx(int slotRow, const char *password, bool *objectsTouched);

// The key objects of one certificate, on AppState.sessions[slotRow].
CertResult createRsaKeyObjects(unsigned char *blob, size_t blobSize, int slotRow, bool extractable, const Bytes &label,
                        const Bytes &id, const Bytes &subject, CK_OBJECT_HANDLE created[2], int *createdCount);

INT_PTR CALLBACK PfxImportDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// ---- Export and viewing ----

enum { EXPORT_NO_MEMORY = -1 };
// 0; 1: the file cannot be created; 2: writing or closing it failed (the
// partial file is removed); EXPORT_NO_MEMORY; 10 + rv: a read failed.
CertResult exportCertificate(CK_OBJECT_HANDLE handle, int slot, const wchar_t *path);
// 0; 1: no temporary folder; 3: no memory; 4: the value could not be read;
// 5: the temporary file could not be created; 10 + rv: the length query failed.
CertResult showCertificate(int slot, int row);

// Wipes and empties a buffer that held a secret.
void wipeBytes(Bytes *bytes);

#endif
