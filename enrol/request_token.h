// What the "Certificate request" files share on the Windows side: the key
// read from the token, the dialog's content, the CryptoAPI encodings and the
// signature made on the token.
#ifndef QUENVAR_REQUEST_TOKEN_H
#define QUENVAR_REQUEST_TOKEN_H

#include <windows.h>

#include <string>
#include <vector>

#include "object_menu.h"
#include "pkcs11.h"
#include "request_der.h"
#include "request_rules.h"
#include "request_x509.h"

// The private key a request is for, and its public half as the token gives it.
struct RequestKey {
    CK_OBJECT_HANDLE privateKey;
    CK_KEY_TYPE keyType; // CKK_RSA or CKK_EC
    Bytes id;            // CKA_ID, shared by the key pair and the certificate
    Bytes label;         // the private key's CKA_LABEL, for the dialog
    Bytes modulus;       // RSA, big-endian as the token gives it
    Bytes exponent;
    Bytes ecParams;      // EC: the curve's DER (an OBJECT IDENTIFIER)
    Bytes ecPoint;       // EC: the bare uncompressed point of that curve
    const KeyTypeEntry *curve; // EC: the named curve of ecParams
};

// What the dialog gathered, checked.
struct RequestContent {
    std::wstring subject[SUBJECT_FIELD_COUNT];
    std::vector<SubjectAltName> altNames;
    bool selfSigned;
    int days;
};

enum RequestKeyResult {
    REQUEST_KEY_OK = 0,
    REQUEST_KEY_NOT_FOUND,      // no private key is, or shares the identifier of, the object
    REQUEST_KEY_TYPE_UNSUPPORTED,
    REQUEST_KEY_PUBLIC_UNREADABLE,
    REQUEST_KEY_CURVE_UNSUPPORTED // CKA_EC_PARAMS names no curve of keygen_rules' table
};

// The private key of the selected object and its public values: the object
// itself when it is a private key, else the private key with its CKA_ID.
// The public values come from the public key with that CKA_ID, or for RSA from
// the private key's CKA_MODULUS and CKA_PUBLIC_EXPONENT.
RequestKeyResult readRequestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE selected, RequestKey *key);

// ---- Encoding (CryptoAPI) ----

// The subject Name (C, ST, L, O, OU, CN, emailAddress; empty fields left out).
bool encodeSubjectName(const RequestContent &content, Bytes *name);
// The PKCS#10 CertificationRequestInfo, the SANs in an extensionRequest attribute.
bool encodeRequestToBeSigned(const RequestContent &content, const RequestKey &key, Bytes *toBeSigned);
// The TBSCertificate of a self-signed certificate signed at `now` (seconds
// since 1970 UTC): valid from a few minutes before it for content.days days,
// with the serial number given (big-endian, top bit clear).
bool encodeCertificateToBeSigned(const RequestContent &content, const RequestKey &key, const Bytes &serial,
                                 int64_t now, Bytes *toBeSigned);
// The signed wrapper: to-be-signed part, the key's algorithm, signature bits.
bool encodeSignedContent(const Bytes &toBeSigned, const RequestKey &key, const Bytes &signature, Bytes *signedDer);
// The ECDSA signature's DER from the token's r||s (the platform's encoder
// where it has one, the portable one where it does not).
bool encodeEcdsaSignature(const Bytes &raw, Bytes *der);
// SHA-256, -384 or -512 and random bytes from the platform.
bool requestDigest(RequestHash hash, const unsigned char *data, size_t length, Bytes *digest);
bool randomBytes(unsigned char *out, size_t length);
// Whether the signature (RSA: as long as the modulus; EC: r||s) over the data
// verifies with the key's public values and hash (the platform's CNG).
enum SignatureCheck {
    SIGNATURE_VERIFIED,
    SIGNATURE_INVALID,       // it does not verify
    SIGNATURE_NOT_CHECKABLE  // the platform has no verifier for this curve (Wine 8 has no ECDSA P-521)
};
SignatureCheck checkSignature(const RequestKey &key, const Bytes &data, const Bytes &signature);

// ---- Signing on the token ----

enum RequestSignResult {
    REQUEST_SIGN_OK = 0,
    REQUEST_SIGN_NO_MECHANISM, // the module offers neither mechanism for this key
    REQUEST_SIGN_REFUSED,      // a module call failed: *rv
    REQUEST_SIGN_HASH_FAILED,
    REQUEST_SIGN_WRONG_LENGTH, // longer than the modulus, or an EC signature not twice the field size
    REQUEST_SIGN_NOT_VERIFIED  // the signature does not verify with the public key
};

// Signs the bytes on the token: RSA with SHA-256, CKM_SHA256_RSA_PKCS, or
// CKM_RSA_PKCS over the DigestInfo where the module does not list it for
// signing (C_GetMechanismList, then CKF_SIGN in C_GetMechanismInfo); CKM_ECDSA
// over the hash the curve takes (hashForKey) for EC keys. The signature's
// length is checked against the key (an RSA one short of the modulus gets its
// leading zeros back) and it is verified with the public key before it is
// given back (EC then DER-encoded). *mechanism says which mechanism signed.
RequestSignResult signOnToken(CK_SLOT_ID slot, CK_SESSION_HANDLE session, const RequestKey &key, const Bytes &data,
                              Bytes *signature, CK_MECHANISM_TYPE *mechanism, CK_RV *rv);

// ---- The dialog ----

struct RequestDialogState {
    ObjectTarget target;
    RequestKey key;
};

// Runs the request or the self-signed certificate once the dialog's fields are
// checked: asks for the file, signs, stores, writes, and tells the user what
// went wrong. True when the dialog is done (success, or the token is gone).
bool completeCertificateRequest(HWND dialog, RequestDialogState *state, const RequestContent &content);

INT_PTR CALLBACK CertificateRequestDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

#endif
