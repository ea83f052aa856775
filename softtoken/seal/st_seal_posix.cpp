// AES-256-GCM natively, through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include "platform/st_platform.h"
#include "seal/st_seal.h"

int stAesGcmSeal(const uint8_t key[ST_KEY_LEN], const uint8_t nonce[ST_NONCE_LEN], const uint8_t *aad,
                 size_t aadLen, const uint8_t *pt, size_t ptLen, StBytes *out) {
    // Sized up front as ciphertext followed by the 16-byte tag. GCM ciphertext is as long as the
    // plaintext, so the tag lands at offset ptLen.
    out->assign(ptLen + ST_TAG_LEN, 0);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return ST_ERR_IO;
    int len = 0, total = 0;
    // Order matters: select the cipher, set the 12-byte IV length, then give the key and nonce.
    // The associated data is passed with a null output buffer. Zero-length steps are skipped.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, ST_NONCE_LEN, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
              (aadLen == 0 || EVP_EncryptUpdate(ctx, nullptr, &len, aad, (int)aadLen) == 1) &&
              (ptLen == 0 || EVP_EncryptUpdate(ctx, out->data(), &len, pt, (int)ptLen) == 1);
    // For an empty plaintext no update ran, so Final writes at offset 0.
    total = ptLen ? len : 0;
    ok = ok && EVP_EncryptFinal_ex(ctx, out->data() + total, &len) == 1;
    // The tag is available only after Final and is stored right after the ciphertext.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, ST_TAG_LEN, out->data() + ptLen) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        out->clear();
        return ST_ERR_IO;
    }
    return ST_OK;
}

int stAesGcmOpen(const uint8_t key[ST_KEY_LEN], const uint8_t nonce[ST_NONCE_LEN], const uint8_t *aad,
                 size_t aadLen, const uint8_t *in, size_t inLen, StBytes *out) {
    out->clear();
    // Input shorter than a tag cannot be genuine, so it is reported as damaged rather than as an
    // I/O error.
    if (inLen < ST_TAG_LEN) return ST_ERR_DAMAGED;
    size_t ctLen = inLen - ST_TAG_LEN;
    out->assign(ctLen, 0);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return ST_ERR_IO;
    int len = 0;
    uint8_t tag[ST_TAG_LEN];
    for (size_t i = 0; i < ST_TAG_LEN; ++i) tag[i] = in[ctLen + i];
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, ST_NONCE_LEN, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
              (aadLen == 0 || EVP_DecryptUpdate(ctx, nullptr, &len, aad, (int)aadLen) == 1) &&
              (ctLen == 0 || EVP_DecryptUpdate(ctx, out->data(), &len, in, (int)ctLen) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, ST_TAG_LEN, tag) == 1;
    size_t done = ctLen ? (size_t)len : 0;
    bool tagOk = ok && EVP_DecryptFinal_ex(ctx, out->data() + done, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!tagOk) {
        if (!out->empty()) stWipe(out->data(), out->size());
        out->clear();
        // ok false means a setup step failed (ST_ERR_IO). ok true with Final failing means the tag
        // did not match (ST_ERR_DAMAGED).
        return ok ? ST_ERR_DAMAGED : ST_ERR_IO;
    }
    return ST_OK;
}
