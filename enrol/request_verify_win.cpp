// The token's signature checked with the key's public values before anything
// is stored or written: a module that signs with another key, pads wrongly or
// answers garbage yields a request no CA accepts. CNG verifies.
#include <windows.h>

#include <bcrypt.h>

#include "request_token.h"

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// The public key in CNG's blob form, and the algorithm it belongs to.
bool publicBlob(const RequestKey &key, Bytes *blob, LPCWSTR *algorithm) {
    size_t first = 0;
    if (key.keyType == CKK_RSA) {
        while (first < key.modulus.size() && key.modulus[first] == 0)
            ++first;
        size_t exponentFirst = 0;
        while (exponentFirst < key.exponent.size() && key.exponent[exponentFirst] == 0)
            ++exponentFirst;
        if (first == key.modulus.size() || exponentFirst == key.exponent.size())
            return false;
        BCRYPT_RSAKEY_BLOB header = {};
        header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
        header.BitLength = (ULONG)modulusBits(key.modulus);
        header.cbPublicExp = (ULONG)(key.exponent.size() - exponentFirst);
        header.cbModulus = (ULONG)(key.modulus.size() - first);
        blob->assign((unsigned char *)&header, (unsigned char *)&header + sizeof header);
        blob->insert(blob->end(), key.exponent.begin() + (long)exponentFirst, key.exponent.end());
        blob->insert(blob->end(), key.modulus.begin() + (long)first, key.modulus.end());
        *algorithm = BCRYPT_RSA_ALGORITHM;
        return true;
    }
    if (key.curve == nullptr || key.ecPoint.size() != key.curve->pointLength)
        return false;
    BCRYPT_ECCKEY_BLOB header = {};
    size_t field = curveFieldBytes(*key.curve);
    if (key.curve->bits == 256) {
        header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
        *algorithm = BCRYPT_ECDSA_P256_ALGORITHM;
    } else if (key.curve->bits == 384) {
        header.dwMagic = BCRYPT_ECDSA_PUBLIC_P384_MAGIC;
        *algorithm = BCRYPT_ECDSA_P384_ALGORITHM;
    } else {
        header.dwMagic = BCRYPT_ECDSA_PUBLIC_P521_MAGIC;
        *algorithm = BCRYPT_ECDSA_P521_ALGORITHM;
    }
    header.cbKey = (ULONG)field;
    blob->assign((unsigned char *)&header, (unsigned char *)&header + sizeof header);
    // X then Y, after the uncompressed point's 0x04.
    blob->insert(blob->end(), key.ecPoint.begin() + 1, key.ecPoint.end());
    return true;
}

} // namespace

SignatureCheck checkSignature(const RequestKey &key, const Bytes &data, const Bytes &signature) {
    RequestHash hash = hashForKey(key.keyType, key.curve);
    Bytes digest, blob;
    LPCWSTR algorithm = nullptr;
    if (signature.empty() || !requestDigest(hash, data.data(), data.size(), &digest) ||
        !publicBlob(key, &blob, &algorithm))
        return SIGNATURE_INVALID;
    // A platform without this algorithm cannot say either way: the length
    // checks before stay the only ones then.
    BCRYPT_ALG_HANDLE provider = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, 0)))
        return SIGNATURE_NOT_CHECKABLE;
    BCRYPT_KEY_HANDLE handle = nullptr;
    bool verified = false;
    NTSTATUS imported = BCryptImportKeyPair(provider, nullptr,
                                            key.keyType == CKK_RSA ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB,
                                            &handle, blob.data(), (ULONG)blob.size(), 0);
    if (imported == (NTSTATUS)0xC00000BBL) { // STATUS_NOT_SUPPORTED: no such key here
        BCryptCloseAlgorithmProvider(provider, 0);
        return SIGNATURE_NOT_CHECKABLE;
    }
    if (succeeded(imported)) {
        if (key.keyType == CKK_RSA) {
            BCRYPT_PKCS1_PADDING_INFO padding = {BCRYPT_SHA256_ALGORITHM};
            verified = succeeded(BCryptVerifySignature(handle, &padding, digest.data(), (ULONG)digest.size(),
                                                       (PUCHAR)signature.data(), (ULONG)signature.size(),
                                                       BCRYPT_PAD_PKCS1));
        } else {
            verified = succeeded(BCryptVerifySignature(handle, nullptr, digest.data(), (ULONG)digest.size(),
                                                       (PUCHAR)signature.data(), (ULONG)signature.size(), 0));
        }
        BCryptDestroyKey(handle);
    }
    BCryptCloseAlgorithmProvider(provider, 0);
    return verified ? SIGNATURE_VERIFIED : SIGNATURE_INVALID;
}
