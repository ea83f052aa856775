// AES-256-GCM in the DLL, through Windows CNG (BCrypt*).
#include <windows.h>
#include <bcrypt.h>

#include "platform/st_platform.h"
#include "seal/st_seal.h"

#ifndef STATUS_AUTH_TAG_MISMATCH
// Defined here only when the SDK headers lack it. stAesGcmOpen compares the decrypt status against
// it.
#define STATUS_AUTH_TAG_MISMATCH ((NTSTATUS)0xC000A002L)
#endif

// Opens AES in GCM mode and imports the key; both handles closed by the caller.
static bool openGcm(const uint8_t key[ST_KEY_LEN], BCRYPT_ALG_HANDLE *alg, BCRYPT_KEY_HANDLE *hKey) {
    *alg = nullptr;
    *hKey = nullptr;
    // Every call opens a fresh provider and key. Both handles start null, so closeGcm releases
    // exactly what was opened even if a later step fails.
    if (BCryptOpenAlgorithmProvider(alg, BCRYPT_AES_ALGORITHM, nullptr, 0) != 0) return false;
    // The size includes the terminating wide NUL of the mode string.
    if (BCryptSetProperty(*alg, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                          (ULONG)sizeof(BCRYPT_CHAIN_MODE_GCM), 0) != 0)
        return false;
    // The 32 raw key bytes are imported directly as the AES-256 key.
    return BCryptGenerateSymmetricKey(*alg, hKey, nullptr, 0, (PUCHAR)key, ST_KEY_LEN, 0) == 0;
}

static void closeGcm(BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE hKey) {
    if (hKey) BCryptDestroyKey(hKey);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
}

static void fillInfo(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO *info, const uint8_t *nonce, const uint8_t *aad,
                     size_t aadLen, uint8_t *tag) {
    BCRYPT_INIT_AUTH_MODE_INFO(*info);
    info->pbNonce = (PUCHAR)nonce;
    info->cbNonce = ST_NONCE_LEN;
    // Empty associated data is passed as a null pointer with length 0.
    info->pbAuthData = aadLen ? (PUCHAR)aad : nullptr;
    info->cbAuthData = (ULONG)aadLen;
    // On encryption CNG writes the tag here. On decryption it holds the expected tag that the
    // ciphertext is checked against.
    info->pbTag = tag;
    info->cbTag = ST_TAG_LEN;
}

int stAesGcmSeal(const uint8_t key[ST_KEY_LEN], const uint8_t nonce[ST_NONCE_LEN], const uint8_t *aad,
                 size_t aadLen, const uint8_t *pt, size_t ptLen, StBytes *out) {
    // fillInfo points the tag at out->data() + ptLen, so the tag fills the last 16 bytes.
    out->assign(ptLen + ST_TAG_LEN, 0);
    BCRYPT_ALG_HANDLE alg;
    BCRYPT_KEY_HANDLE hKey;
    NTSTATUS st = -1;
    if (openGcm(key, &alg, &hKey)) {
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
        fillInfo(&info, nonce, aad, aadLen, out->data() + ptLen);
        ULONG done = 0;
        uint8_t none = 0;
        // An empty plaintext uses a one-byte dummy buffer with length 0, so no null pointer
        // reaches CNG and only the tag is produced.
        st = BCryptEncrypt(hKey, ptLen ? (PUCHAR)pt : &none, (ULONG)ptLen, &info, nullptr, 0,
                           ptLen ? out->data() : &none, (ULONG)ptLen, &done, 0);
    }
    // Called even when openGcm failed partway; null handles are skipped.
    closeGcm(alg, hKey);
    if (st != 0) {
        out->clear();
        return ST_ERR_IO;
    }
    return ST_OK;
}

int stAesGcmOpen(const uint8_t key[ST_KEY_LEN], const uint8_t nonce[ST_NONCE_LEN], const uint8_t *aad,
                 size_t aadLen, const uint8_t *in, size_t inLen, StBytes *out) {
    out->clear();
    if (inLen < ST_TAG_LEN) return ST_ERR_DAMAGED;
    size_t ctLen = inLen - ST_TAG_LEN;
    out->assign(ctLen, 0);
    uint8_t tag[ST_TAG_LEN];
    // The tag is copied out of the tail of the input before decryption.
    for (size_t i = 0; i < ST_TAG_LEN; ++i) tag[i] = in[ctLen + i];
    BCRYPT_ALG_HANDLE alg;
    BCRYPT_KEY_HANDLE hKey;
    NTSTATUS st = -1;
    bool opened = openGcm(key, &alg, &hKey);
    if (opened) {
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
        fillInfo(&info, nonce, aad, aadLen, tag);
        ULONG done = 0;
        uint8_t none = 0;
        st = BCryptDecrypt(hKey, ctLen ? (PUCHAR)in : &none, (ULONG)ctLen, &info, nullptr, 0,
                           ctLen ? out->data() : &none, (ULONG)ctLen, &done, 0);
    }
    closeGcm(alg, hKey);
    if (st != 0) {
        if (!out->empty()) stWipe(out->data(), out->size());
        out->clear();
        // With the cipher ready, a refusal means the bytes do not authenticate
        // (STATUS_AUTH_TAG_MISMATCH; some CNG versions answer otherwise).
        return opened || st == STATUS_AUTH_TAG_MISMATCH ? ST_ERR_DAMAGED : ST_ERR_IO;
    }
    return ST_OK;
}
