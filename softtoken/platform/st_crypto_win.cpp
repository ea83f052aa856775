// The software token's cryptography in the DLL: Windows CNG (BCrypt*).
//
// CNG does the arithmetic; this file only moves numbers in and out of CNG's
// key blobs. Not every CNG performs every scheme (Wine's lacks raw PKCS#1
// signatures, SHA-1 PSS, OAEP and the larger curves), so the first question
// about capabilities runs each scheme once on a key made for the purpose and
// remembers what worked; the mechanism list is built from that.
#include "platform/st_crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/st_platform.h"

// The raw ECDH secret (Windows 8.1 and later; older systems refuse it, and
// the probe below then leaves ECDH out).
#ifndef BCRYPT_KDF_RAW_SECRET
#define BCRYPT_KDF_RAW_SECRET L"TRUNCATE"
#endif

namespace {

bool good(NTSTATUS s) { return s >= 0; }

LPCWSTR hashName(StHash h) {
    switch (h) {
    case ST_SHA1: return BCRYPT_SHA1_ALGORITHM;
    case ST_SHA256: return BCRYPT_SHA256_ALGORITHM;
    case ST_SHA384: return BCRYPT_SHA384_ALGORITHM;
    default: return BCRYPT_SHA512_ALGORITHM;
    }
}

// Algorithm handles, opened on first use and kept for the life of the process.
enum Alg {
    ALG_SHA1, ALG_SHA256, ALG_SHA384, ALG_SHA512, ALG_RSA, ALG_P256, ALG_P384, ALG_P521,
    ALG_DH256, ALG_DH384, ALG_DH521, ALG_COUNT
};
const LPCWSTR kAlgNames[ALG_COUNT] = {BCRYPT_SHA1_ALGORITHM,       BCRYPT_SHA256_ALGORITHM,
                                      BCRYPT_SHA384_ALGORITHM,     BCRYPT_SHA512_ALGORITHM,
                                      BCRYPT_RSA_ALGORITHM,        BCRYPT_ECDSA_P256_ALGORITHM,
                                      BCRYPT_ECDSA_P384_ALGORITHM, BCRYPT_ECDSA_P521_ALGORITHM,
                                      BCRYPT_ECDH_P256_ALGORITHM,  BCRYPT_ECDH_P384_ALGORITHM,
                                      BCRYPT_ECDH_P521_ALGORITHM};
BCRYPT_ALG_HANDLE gAlgs[ALG_COUNT];
SRWLOCK gAlgLock = SRWLOCK_INIT;

BCRYPT_ALG_HANDLE provider(Alg a) {
    AcquireSRWLockExclusive(&gAlgLock);
    if (!gAlgs[a] && !good(BCryptOpenAlgorithmProvider(&gAlgs[a], kAlgNames[a], nullptr, 0))) gAlgs[a] = nullptr;
    BCRYPT_ALG_HANDLE h = gAlgs[a];
    ReleaseSRWLockExclusive(&gAlgLock);
    return h;
}

Alg hashAlg(StHash h) { return (Alg)(ALG_SHA1 + (int)h); }

bool knownCurve(int bits) { return bits == 256 || bits == 384 || bits == 521; }
Alg curveAlg(int bits) { return bits == 256 ? ALG_P256 : bits == 384 ? ALG_P384 : ALG_P521; }
Alg agreementAlg(int bits) { return bits == 256 ? ALG_DH256 : bits == 384 ? ALG_DH384 : ALG_DH521; }
size_t curveBytes(int bits) { return (size_t)(bits + 7) / 8; }

StBytes stripped(const StBytes &v) {
    size_t i = 0;
    while (i < v.size() && v[i] == 0) ++i;
    return StBytes(v.begin() + (std::ptrdiff_t)i, v.end());
}

// v right-aligned in `width` bytes; false when it does not fit.
bool putPadded(StBytes *blob, const StBytes &v, size_t width) {
    StBytes s = stripped(v);
    bool fits = s.size() <= width;
    if (fits) {
        blob->insert(blob->end(), width - s.size(), 0);
        blob->insert(blob->end(), s.begin(), s.end());
    }
    stWipe(s.data(), s.size());
    return fits;
}

void wipe(StBytes *v) { stWipe(v->data(), v->size()); }

bool hasPrimes(const StRsaKey &k) { return !stripped(k.p).empty() && !stripped(k.q).empty(); }
bool hasCrt(const StRsaKey &k) {
    return !k.dp.empty() && !k.dq.empty() && !k.qi.empty() && !k.d.empty();
}

// A CNG key from the key's values. A private key needs its primes; with the
// CRT values and d it goes in whole, else CNG derives them.
BCRYPT_KEY_HANDLE rsaKey(const StRsaKey &k, bool priv) {
    StBytes n = stripped(k.n), e = stripped(k.e);
    if (n.empty() || e.empty() || (priv && !hasPrimes(k))) return nullptr;
    StBytes p = priv ? stripped(k.p) : StBytes(), q = priv ? stripped(k.q) : p;
    bool full = priv && hasCrt(k);
    BCRYPT_RSAKEY_BLOB head;
    memset(&head, 0, sizeof head);
    head.Magic = !priv ? BCRYPT_RSAPUBLIC_MAGIC : full ? BCRYPT_RSAFULLPRIVATE_MAGIC : BCRYPT_RSAPRIVATE_MAGIC;
    head.BitLength = (ULONG)(n.size() * 8);
    head.cbPublicExp = (ULONG)e.size();
    head.cbModulus = (ULONG)n.size();
    head.cbPrime1 = (ULONG)p.size();
    head.cbPrime2 = (ULONG)q.size();
    StBytes blob((const uint8_t *)&head, (const uint8_t *)&head + sizeof head);
    blob.insert(blob.end(), e.begin(), e.end());
    blob.insert(blob.end(), n.begin(), n.end());
    bool ok = true;
    if (priv) ok = putPadded(&blob, p, p.size()) && putPadded(&blob, q, q.size());
    if (ok && full)
        ok = putPadded(&blob, k.dp, p.size()) && putPadded(&blob, k.dq, q.size()) && putPadded(&blob, k.qi, p.size()) &&
             putPadded(&blob, k.d, n.size());
    LPCWSTR type = !priv ? BCRYPT_RSAPUBLIC_BLOB : full ? BCRYPT_RSAFULLPRIVATE_BLOB : BCRYPT_RSAPRIVATE_BLOB;
    BCRYPT_KEY_HANDLE key = nullptr;
    BCRYPT_ALG_HANDLE alg = provider(ALG_RSA);
    if (!ok || !alg || !good(BCryptImportKeyPair(alg, nullptr, type, &key, blob.data(), (ULONG)blob.size(), 0)))
        key = nullptr;
    wipe(&blob);
    wipe(&p);
    wipe(&q);
    return key;
}

// CNG takes an EC private key only with its public point. agreement: a key
// for ECDH, which CNG keeps apart from ECDSA keys.
BCRYPT_KEY_HANDLE ecKey(const StEcKey &k, bool priv, bool agreement = false) {
    size_t cb = curveBytes(k.bits);
    if (!knownCurve(k.bits) || k.point.size() != 1 + 2 * cb || k.point[0] != 0x04 || (priv && k.d.empty()))
        return nullptr;
    ULONG magic;
    if (agreement && k.bits == 256) magic = priv ? BCRYPT_ECDH_PRIVATE_P256_MAGIC : BCRYPT_ECDH_PUBLIC_P256_MAGIC;
    else if (agreement && k.bits == 384) magic = priv ? BCRYPT_ECDH_PRIVATE_P384_MAGIC : BCRYPT_ECDH_PUBLIC_P384_MAGIC;
    else if (agreement) magic = priv ? BCRYPT_ECDH_PRIVATE_P521_MAGIC : BCRYPT_ECDH_PUBLIC_P521_MAGIC;
    else if (k.bits == 256) magic = priv ? BCRYPT_ECDSA_PRIVATE_P256_MAGIC : BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    else if (k.bits == 384) magic = priv ? BCRYPT_ECDSA_PRIVATE_P384_MAGIC : BCRYPT_ECDSA_PUBLIC_P384_MAGIC;
    else magic = priv ? BCRYPT_ECDSA_PRIVATE_P521_MAGIC : BCRYPT_ECDSA_PUBLIC_P521_MAGIC;
    BCRYPT_ECCKEY_BLOB head = {magic, (ULONG)cb};
    StBytes blob((const uint8_t *)&head, (const uint8_t *)&head + sizeof head);
    blob.insert(blob.end(), k.point.begin() + 1, k.point.end());
    bool ok = !priv || putPadded(&blob, k.d, cb);
    BCRYPT_KEY_HANDLE key = nullptr;
    BCRYPT_ALG_HANDLE alg = provider(agreement ? agreementAlg(k.bits) : curveAlg(k.bits));
    if (!ok || !alg ||
        !good(BCryptImportKeyPair(alg, nullptr, priv ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB, &key,
                                  blob.data(), (ULONG)blob.size(), 0)))
        key = nullptr;
    wipe(&blob);
    return key;
}

int signWith(BCRYPT_KEY_HANDLE key, void *padding, ULONG flags, const uint8_t *in, size_t len,
             StBytes *sig) {
    if (!key) return ST_CRYPTO_FAILED;
    ULONG n = 0;
    int rc = ST_CRYPTO_FAILED;
    if (good(BCryptSignHash(key, padding, (PUCHAR)in, (ULONG)len, nullptr, 0, &n, flags))) {
        // Wine answers the size question for ECDSA with half the size: room
        // for the largest signature (RSA-4096 or P-521's 132 bytes) is given.
        sig->assign(n > 512 ? n : 512, 0);
        if (good(BCryptSignHash(key, padding, (PUCHAR)in, (ULONG)len, sig->data(), (ULONG)sig->size(), &n, flags))) {
            sig->resize(n);
            rc = ST_OK;
        }
    }
    BCryptDestroyKey(key);
    return rc;
}

int verifyWith(BCRYPT_KEY_HANDLE key, void *padding, ULONG flags, const uint8_t *in, size_t len, const uint8_t *sig,
               size_t sigLen) {
    if (!key) return ST_CRYPTO_FAILED;
    NTSTATUS s = BCryptVerifySignature(key, padding, (PUCHAR)in, (ULONG)len, (PUCHAR)sig, (ULONG)sigLen, flags);
    BCryptDestroyKey(key);
    // The key went in, so a refusal is about the signature (CNG answers some
    // malformed ones with other codes than STATUS_INVALID_SIGNATURE).
    return good(s) ? (int)ST_OK : (int)ST_CRYPTO_INVALID;
}

int rsaCrypt(bool encrypt, const StRsaKey &k, bool oaep, StHash h, const StBytes &label,
             const uint8_t *in, size_t len, StBytes *out) {
    BCRYPT_KEY_HANDLE key = rsaKey(k, !encrypt);
    if (!key) return ST_CRYPTO_FAILED;
    BCRYPT_OAEP_PADDING_INFO pad = {hashName(h), label.empty() ? nullptr : (PUCHAR)label.data(), (ULONG)label.size()};
    void *padding = oaep ? &pad : nullptr;
    ULONG flags = oaep ? BCRYPT_PAD_OAEP : BCRYPT_PAD_PKCS1;
    static uint8_t empty = 0;
    PUCHAR src = len ? (PUCHAR)in : &empty;
    StBytes buf(stripped(k.n).size(), 0);
    ULONG n = 0;
    NTSTATUS s = encrypt ? BCryptEncrypt(key, src, (ULONG)len, padding, nullptr, 0, buf.data(), (ULONG)buf.size(), &n,
                                         flags)
                         : BCryptDecrypt(key, src, (ULONG)len, padding, nullptr, 0, buf.data(), (ULONG)buf.size(), &n,
                                         flags);
    BCryptDestroyKey(key);
    int rc = good(s) ? (int)ST_OK : encrypt ? (int)ST_CRYPTO_FAILED : (int)ST_CRYPTO_INVALID;
    if (rc == ST_OK) out->assign(buf.begin(), buf.begin() + n);
    wipe(&buf);
    return rc;
}

// The ECDSA input in the form every CNG takes. ECDSA uses the leftmost bits
// of its input, as many as the curve has, as a number: for P-256 and P-384
// (whole bytes) a shorter input padded with zeros in front, or a longer one
// cut to the curve's size, is the same number, and Wine signs only inputs of
// a hash's length. P-521 input goes as given.
StBytes ecdsaInput(int bits, const uint8_t *in, size_t len) {
    size_t cb = curveBytes(bits);
    if (bits == 521) return StBytes(in, in + len);
    StBytes out(cb > len ? cb - len : 0, 0);
    out.insert(out.end(), in, in + (len < cb ? len : cb));
    return out;
}

bool exportBlob(BCRYPT_KEY_HANDLE key, LPCWSTR type, StBytes *blob) {
    ULONG n = 0;
    if (!good(BCryptExportKey(key, nullptr, type, nullptr, 0, &n, 0))) return false;
    blob->assign(n, 0);
    return good(BCryptExportKey(key, nullptr, type, blob->data(), n, &n, 0)) && n == blob->size();
}

// ---- what this system's CNG performs --------------------------------------------

struct Caps {
    bool schemes[ST_SCHEME_OAEP + 1][ST_SHA512 + 1];
    bool curves[3];  // P-256, P-384, P-521
    bool agreement[3];
    bool secretReversed;  // the raw ECDH secret comes least significant byte first
};
Caps gCaps;
INIT_ONCE gCapsOnce = INIT_ONCE_STATIC_INIT;

int curveIndex(int bits) { return bits == 256 ? 0 : bits == 384 ? 1 : 2; }

void probeRsa(Caps *c) {
    // 1088 bits: the smallest size (in CNG's 64-bit steps) on which OAEP and
    // PSS with SHA-512 fit; made afresh, so no key is built into the module.
    StRsaKey priv;
    if (stRsaGenerate(1088, {0x01, 0x00, 0x01}, &priv) != ST_OK) return;
    StRsaKey pub;
    pub.n = priv.n;
    pub.e = priv.e;
    uint8_t input[64];
    for (size_t i = 0; i < sizeof input; ++i) input[i] = (uint8_t)(0xA5 ^ i);
    StBytes out, back;
    const StBytes noLabel, label(3, 'L');
    for (int hi = ST_SHA1; hi <= ST_SHA512; ++hi) {
        StHash h = (StHash)hi;
        size_t hl = stHashLen(h);
        c->schemes[ST_SCHEME_PKCS1][h] = stRsaSignPkcs1(priv, &h, input, hl, &out) == ST_OK &&
                                         stRsaVerifyPkcs1(pub, &h, input, hl, out.data(), out.size()) == ST_OK;
        c->schemes[ST_SCHEME_PSS][h] = stRsaSignPss(priv, h, input, hl, &out) == ST_OK &&
                                       stRsaVerifyPss(pub, h, input, hl, out.data(), out.size()) == ST_OK;
        c->schemes[ST_SCHEME_OAEP][h] = stRsaEncrypt(pub, true, h, label, input, 3, &out) == ST_OK &&
                                        stRsaDecrypt(priv, true, h, label, out.data(), out.size(), &back) == ST_OK &&
                                        back == StBytes(input, input + 3);
    }
    bool raw = stRsaSignPkcs1(priv, nullptr, input, 35, &out) == ST_OK &&
               stRsaVerifyPkcs1(pub, nullptr, input, 35, out.data(), out.size()) == ST_OK;
    bool enc = stRsaEncrypt(pub, false, ST_SHA1, noLabel, input, 16, &out) == ST_OK &&
               stRsaDecrypt(priv, false, ST_SHA1, noLabel, out.data(), out.size(), &back) == ST_OK &&
               back == StBytes(input, input + 16);
    for (int hi = ST_SHA1; hi <= ST_SHA512; ++hi) {
        c->schemes[ST_SCHEME_PKCS1_RAW][hi] = raw;
        c->schemes[ST_SCHEME_PKCS1_ENCRYPT][hi] = enc;
    }
    for (StBytes *v : {&priv.d, &priv.p, &priv.q, &priv.dp, &priv.dq, &priv.qi}) wipe(v);
}

void probeCurve(Caps *c, int bits) {
    StEcKey key;
    if (stEcGenerate(bits, &key) != ST_OK) return;
    StEcKey pub = key;
    pub.d.clear();
    uint8_t input[64];
    for (size_t i = 0; i < sizeof input; ++i) input[i] = (uint8_t)(0x3C ^ i);
    StBytes sig;
    bool ok = true;
    // A hash's length and an odd one, as CKM_ECDSA passes any input.
    for (size_t len : {(size_t)32, (size_t)7}) {
        ok = ok && stEcdsaSign(key, input, len, &sig) == ST_OK &&
             stEcdsaVerify(pub, input, len, sig.data(), sig.size()) == ST_OK;
    }
    c->curves[curveIndex(bits)] = ok;
    wipe(&key.d);
}

// The raw ECDH secret of a key and a point, in CNG's byte order.
bool rawAgreement(const StEcKey &key, const StBytes &point, StBytes *secret) {
    StEcKey peer;
    peer.bits = key.bits;
    peer.point = point;
    BCRYPT_KEY_HANDLE mine = ecKey(key, true, true), theirs = ecKey(peer, false, true);
    BCRYPT_SECRET_HANDLE agreed = nullptr;
    ULONG n = 0;
    bool ok = mine && theirs && good(BCryptSecretAgreement(mine, theirs, &agreed, 0)) &&
              good(BCryptDeriveKey(agreed, BCRYPT_KDF_RAW_SECRET, nullptr, nullptr, 0, &n, 0)) &&
              n == curveBytes(key.bits);
    if (ok) {
        secret->assign(n, 0);
        ok = good(BCryptDeriveKey(agreed, BCRYPT_KDF_RAW_SECRET, nullptr, secret->data(), n, &n, 0)) &&
             n == secret->size();
        if (!ok) wipe(secret);
    }
    if (agreed) BCryptDestroySecret(agreed);
    if (mine) BCryptDestroyKey(mine);
    if (theirs) BCryptDestroyKey(theirs);
    return ok;
}

// The curves' base points (04 || X || Y): a key's secret with the base point
// is its own public point's X, which tells CNG's byte order of the secret.
StBytes basePoint(int bits) {
    static const char *const hex[] = {
        "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce3357"
        "6b315ececbb6406837bf51f5",
        "04aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab73617de4a"
        "96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
        "0400c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348"
        "b3c1856a429bf97e7e31c2e5bd66011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995e"
        "f42640c550b9013fad0761353c7086a272c24088be94769fd16650",
    };
    StBytes out;
    for (const char *p = hex[curveIndex(bits)]; p[0] && p[1]; p += 2) {
        unsigned v = 0;
        sscanf(p, "%2x", &v);
        out.push_back((uint8_t)v);
    }
    return out;
}

// ECDH on a curve counts as performed when a key's secret with the base
// point is its own X (in one byte order for every curve) and two keys agree.
void probeAgreement(Caps *c, int bits, int *order) {
    StEcKey a, b;
    if (stEcGenerate(bits, &a) != ST_OK || stEcGenerate(bits, &b) != ST_OK) return;
    size_t cb = curveBytes(bits);
    StBytes x(a.point.begin() + 1, a.point.begin() + 1 + (std::ptrdiff_t)cb), s, ab, ba;
    int found = 0;
    if (rawAgreement(a, basePoint(bits), &s)) {
        if (s == x) found = 1;
        std::reverse(s.begin(), s.end());
        if (s == x) found = found ? 0 : 2;  // a palindrome says nothing
    }
    bool ok = found && (!*order || *order == found) && rawAgreement(a, b.point, &ab) && rawAgreement(b, a.point, &ba) &&
              ab == ba;
    if (ok) *order = found;
    c->agreement[curveIndex(bits)] = ok;
    for (StBytes *v : {&a.d, &b.d, &ab, &ba}) wipe(v);
}

BOOL CALLBACK probeCaps(PINIT_ONCE, PVOID, PVOID *) {
    Caps c;
    memset(&c, 0, sizeof c);
    probeRsa(&c);
    for (int bits : {256, 384, 521}) probeCurve(&c, bits);
    int order = 0;
    for (int bits : {256, 384, 521}) probeAgreement(&c, bits, &order);
    c.secretReversed = order == 2;
    gCaps = c;
    return TRUE;
}

const Caps &caps() {
    InitOnceExecuteOnce(&gCapsOnce, probeCaps, nullptr, nullptr);
    return gCaps;
}

}  // namespace

bool stCryptoAvailable() { return true; }

bool stCryptoSupports(StScheme scheme, StHash h) { return caps().schemes[scheme][h]; }

bool stCryptoSupportsCurve(int bits) { return knownCurve(bits) && caps().curves[curveIndex(bits)]; }

bool stRsaPrivateUsable(const StRsaKey &key) { return !key.n.empty() && !key.e.empty() && hasPrimes(key); }

bool stEcPrivateUsable(const StEcKey &key) {
    size_t cb = curveBytes(key.bits);
    return !key.d.empty() && key.point.size() == 1 + 2 * cb && key.point[0] == 0x04;
}

size_t stHashLen(StHash h) {
    switch (h) {
    case ST_SHA1: return 20;
    case ST_SHA256: return 32;
    case ST_SHA384: return 48;
    default: return 64;
    }
}

int stDigest(StHash h, const uint8_t *data, size_t len, StBytes *out) {
    uint8_t md[64];
    size_t n = stHashLen(h);
    static uint8_t empty = 0;
    BCRYPT_ALG_HANDLE alg = provider(hashAlg(h));
    BCRYPT_HASH_HANDLE hh = nullptr;
    bool ok = alg && good(BCryptCreateHash(alg, &hh, nullptr, 0, nullptr, 0, 0)) &&
              good(BCryptHashData(hh, len ? (PUCHAR)data : &empty, (ULONG)len, 0)) &&
              good(BCryptFinishHash(hh, md, (ULONG)n, 0));
    if (hh) BCryptDestroyHash(hh);
    if (!ok) return ST_CRYPTO_FAILED;
    out->assign(md, md + n);  // data may lie in *out: the hash went to a buffer of its own first
    return ST_OK;
}

int stRsaSignPkcs1(const StRsaKey &key, const StHash *hashed, const uint8_t *in, size_t len,
                   StBytes *sig) {
    BCRYPT_PKCS1_PADDING_INFO pad = {hashed ? hashName(*hashed) : nullptr};
    return signWith(rsaKey(key, true), &pad, BCRYPT_PAD_PKCS1, in, len, sig);
}

int stRsaVerifyPkcs1(const StRsaKey &key, const StHash *hashed, const uint8_t *in, size_t len, const uint8_t *sig,
                     size_t sigLen) {
    BCRYPT_PKCS1_PADDING_INFO pad = {hashed ? hashName(*hashed) : nullptr};
    return verifyWith(rsaKey(key, false), &pad, BCRYPT_PAD_PKCS1, in, len, sig, sigLen);
}

int stRsaSignPss(const StRsaKey &key, StHash h, const uint8_t *hash, size_t saltLen, StBytes *sig) {
    BCRYPT_PSS_PADDING_INFO pad = {hashName(h), (ULONG)saltLen};
    return signWith(rsaKey(key, true), &pad, BCRYPT_PAD_PSS, hash, stHashLen(h), sig);
}

int stRsaVerifyPss(const StRsaKey &key, StHash h, const uint8_t *hash, size_t saltLen, const uint8_t *sig,
                   size_t sigLen) {
    BCRYPT_PSS_PADDING_INFO pad = {hashName(h), (ULONG)saltLen};
    return verifyWith(rsaKey(key, false), &pad, BCRYPT_PAD_PSS, hash, stHashLen(h), sig, sigLen);
}

int stRsaEncrypt(const StRsaKey &key, bool oaep, StHash h, const StBytes &label, const uint8_t *in,
                 size_t len, StBytes *out) {
    return rsaCrypt(true, key, oaep, h, label, in, len, out);
}

int stRsaDecrypt(const StRsaKey &key, bool oaep, StHash h, const StBytes &label, const uint8_t *in,
                 size_t len, StBytes *out) {
    return rsaCrypt(false, key, oaep, h, label, in, len, out);
}

int stEcdsaSign(const StEcKey &key, const uint8_t *hash, size_t len, StBytes *sig) {
    StBytes in = ecdsaInput(key.bits, hash, len);
    static uint8_t empty = 0;
    int rc = signWith(ecKey(key, true), nullptr, 0, in.empty() ? &empty : in.data(), in.size(), sig);
    if (rc == ST_OK && sig->size() != 2 * curveBytes(key.bits)) rc = ST_CRYPTO_FAILED;
    return rc;
}

int stEcdsaVerify(const StEcKey &key, const uint8_t *hash, size_t len, const uint8_t *sig, size_t sigLen) {
    if (sigLen != 2 * curveBytes(key.bits)) return ST_CRYPTO_INVALID;
    StBytes in = ecdsaInput(key.bits, hash, len);
    static uint8_t empty = 0;
    return verifyWith(ecKey(key, false), nullptr, 0, in.empty() ? &empty : in.data(), in.size(), sig, sigLen);
}

int stRsaGenerate(unsigned bits, const StBytes &publicExponent, StRsaKey *key) {
    // CNG makes keys with the exponent 65537 only, in steps of 64 bits.
    if (stripped(publicExponent) != StBytes{0x01, 0x00, 0x01} || bits % 64 != 0)
        return ST_CRYPTO_UNSUPPORTED;
    BCRYPT_KEY_HANDLE k = nullptr;
    BCRYPT_ALG_HANDLE alg = provider(ALG_RSA);
    StBytes blob;
    bool ok = alg && good(BCryptGenerateKeyPair(alg, &k, bits, 0)) && good(BCryptFinalizeKeyPair(k, 0)) &&
              exportBlob(k, BCRYPT_RSAFULLPRIVATE_BLOB, &blob) && blob.size() >= sizeof(BCRYPT_RSAKEY_BLOB);
    if (ok) {
        BCRYPT_RSAKEY_BLOB head;
        memcpy(&head, blob.data(), sizeof head);
        size_t at = sizeof head;
        auto take = [&](size_t n, StBytes *v) {
            if (at + n > blob.size()) return false;
            v->assign(blob.begin() + (std::ptrdiff_t)at, blob.begin() + (std::ptrdiff_t)(at + n));
            at += n;
            return true;
        };
        ok = take(head.cbPublicExp, &key->e) && take(head.cbModulus, &key->n) && take(head.cbPrime1, &key->p) &&
             take(head.cbPrime2, &key->q) && take(head.cbPrime1, &key->dp) && take(head.cbPrime2, &key->dq) &&
             take(head.cbPrime1, &key->qi) && take(head.cbModulus, &key->d);
    }
    if (k) BCryptDestroyKey(k);
    wipe(&blob);
    return ok ? (int)ST_OK : (int)ST_CRYPTO_FAILED;
}

int stEcGenerate(int bits, StEcKey *key) {
    if (!knownCurve(bits)) return ST_CRYPTO_UNSUPPORTED;
    size_t cb = curveBytes(bits);
    BCRYPT_KEY_HANDLE k = nullptr;
    BCRYPT_ALG_HANDLE alg = provider(curveAlg(bits));
    StBytes blob;
    bool ok = alg && good(BCryptGenerateKeyPair(alg, &k, (ULONG)bits, 0)) && good(BCryptFinalizeKeyPair(k, 0)) &&
              exportBlob(k, BCRYPT_ECCPRIVATE_BLOB, &blob) && blob.size() == sizeof(BCRYPT_ECCKEY_BLOB) + 3 * cb;
    if (ok) {
        key->bits = bits;
        const uint8_t *p = blob.data() + sizeof(BCRYPT_ECCKEY_BLOB);
        key->point.assign(1, 0x04);
        key->point.insert(key->point.end(), p, p + 2 * cb);
        key->d.assign(p + 2 * cb, p + 3 * cb);
    }
    if (k) BCryptDestroyKey(k);
    wipe(&blob);
    return ok ? (int)ST_OK : (int)ST_CRYPTO_FAILED;
}

bool stCryptoSupportsEcdh(int bits) { return knownCurve(bits) && caps().agreement[curveIndex(bits)]; }

int stEcdh(const StEcKey &key, const StBytes &peerPoint, StBytes *secret) {
    if (!stCryptoSupportsEcdh(key.bits)) return ST_CRYPTO_FAILED;
    size_t cb = curveBytes(key.bits);
    if (peerPoint.size() != 1 + 2 * cb || peerPoint[0] != 0x04) return ST_CRYPTO_INVALID;
    StEcKey peer;
    peer.bits = key.bits;
    peer.point = peerPoint;
    // CNG checks a public point when it takes it in.
    BCRYPT_KEY_HANDLE theirs = ecKey(peer, false, true);
    if (!theirs) return ST_CRYPTO_INVALID;
    BCryptDestroyKey(theirs);
    if (!rawAgreement(key, peerPoint, secret)) return ST_CRYPTO_FAILED;
    if (caps().secretReversed) std::reverse(secret->begin(), secret->end());
    return ST_OK;
}
