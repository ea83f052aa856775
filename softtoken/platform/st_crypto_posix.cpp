// The software token's cryptography natively: OpenSSL's libcrypto.
#include "platform/st_crypto.h"

#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "platform/st_platform.h"

namespace {

// A library context of the module's own: a client that loaded an OpenSSL
// engine for its keys (OpenSSL's pkcs11 engine, for this very token) would
// otherwise have the module's RSA and EC work routed to that engine.
OSSL_LIB_CTX *libctx() {
    // The function-local static is created once, on the first call. C++ makes that initialisation
    // thread-safe. Every EVP context below is made in this context, and it is never freed, so it
    // lasts for the life of the process.
    static OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
    return ctx;
}

// Key types by OID: OpenSSL looks for an engine only under the short names
// ("RSA", "EC"), so these always reach the provider.
const char kRsaName[] = "1.2.840.113549.1.1.1";
const char kEcName[] = "1.2.840.10045.2.1";

// Any value other than the first three falls to SHA-512, so ST_SHA512 needs no case of its own.
const EVP_MD *mdOf(StHash h) {
    switch (h) {
    case ST_SHA1: return EVP_sha1();
    case ST_SHA256: return EVP_sha256();
    case ST_SHA384: return EVP_sha384();
    default: return EVP_sha512();
    }
}

// These are OpenSSL's names for the P curves. The nullptr for any other size is what
// stCryptoSupportsCurve, stCryptoSupportsEcdh, ecPkey and stEcGenerate test to refuse a curve.
const char *curveName(int bits) {
    switch (bits) {
    case 256: return "prime256v1";
    case 384: return "secp384r1";
    case 521: return "secp521r1";
    default: return nullptr;
    }
}

// Bytes per coordinate or scalar, rounded up: 256 gives 32, 384 gives 48, and 521 gives (521+7)/8
// = 66.
size_t curveBytes(int bits) { return (size_t)(bits + 7) / 8; }

// Leading zero bytes vanish in the number, and an empty vector gives zero.
BIGNUM *bn(const StBytes &v) { return BN_bin2bn(v.data(), (int)v.size(), nullptr); }

// A number shorter than width is left-padded with zeros, and a wider one keeps its own length. For
// example, a 31-byte r with width 32 comes out as 32 bytes with one leading zero.
StBytes bnBytes(const BIGNUM *b, size_t width = 0) {
    size_t n = (size_t)BN_num_bytes(b);
    StBytes out(width > n ? width : n);
    BN_bn2binpad(b, out.data(), (int)out.size());
    return out;
}

// An EVP_PKEY from the key's values; the builder wipes nothing itself, so
// secret numbers are freed with BN_clear_free.
EVP_PKEY *rsaPkey(const StRsaKey &k, bool priv) {
    // Missing values refuse the key before anything is allocated. The nullptr makes pkeyOp answer
    // ST_CRYPTO_FAILED.
    if (k.n.empty() || k.e.empty() || (priv && k.d.empty())) return nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // Every BIGNUM is recorded, even a null one. This lets the loop at the end free all of them
    // whichever push failed.
    std::vector<BIGNUM *> nums;
    auto push = [&](const char *name, const StBytes &v) {
        BIGNUM *b = bn(v);
        nums.push_back(b);
        return b && OSSL_PARAM_BLD_push_BN(bld, name, b);
    };
    bool ok = bld && push(OSSL_PKEY_PARAM_RSA_N, k.n) && push(OSSL_PKEY_PARAM_RSA_E, k.e);
    // The selection starts as the public key and becomes the key pair only when d is to be pushed.
    int selection = EVP_PKEY_PUBLIC_KEY;
    if (ok && priv) {
        selection = EVP_PKEY_KEYPAIR;
        ok = push(OSSL_PKEY_PARAM_RSA_D, k.d);
        // The CRT values go in only as a complete set of five. With any one of them empty, the key
        // is built from n, e and d alone.
        bool crt = !k.p.empty() && !k.q.empty() && !k.dp.empty() && !k.dq.empty() && !k.qi.empty();
        if (ok && crt)
            ok = push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.p) && push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.q) &&
                 push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp) && push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq) &&
                 push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qi);
    }
    EVP_PKEY *pkey = nullptr;
    OSSL_PARAM *params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    // The key is created by the OID name in the module's own library context.
    EVP_PKEY_CTX *ctx = params ? EVP_PKEY_CTX_new_from_name(libctx(), kRsaName, nullptr) : nullptr;
    // On any failure pkey stays null, and pkeyOp turns that into ST_CRYPTO_FAILED. The numbers are
    // freed only after OSSL_PARAM_BLD_to_param has turned them into params.
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pkey, selection, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *b : nums) BN_clear_free(b);
    return pkey;
}

EVP_PKEY *ecPkey(const StEcKey &k, bool priv) {
    const char *curve = curveName(k.bits);
    // A public key needs the point and a private one needs the scalar. An unknown bits value has
    // no curve name and is refused.
    if (!curve || (!priv && k.point.empty()) || (priv && k.d.empty())) return nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    BIGNUM *d = priv ? bn(k.d) : nullptr;
    // The point is pushed whenever it is present, so a private key made with its point carries
    // both. Without the point, OpenSSL gets the scalar alone.
    bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) &&
              (k.point.empty() ||
               OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, k.point.data(), k.point.size())) &&
              (!priv || (d && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d)));
    EVP_PKEY *pkey = nullptr;
    OSSL_PARAM *params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY_CTX *ctx = params ? EVP_PKEY_CTX_new_from_name(libctx(), kEcName, nullptr) : nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(d);
    return pkey;
}

// One sign/verify/encrypt/decrypt call on a key made by `make`; `setup` sets the padding.
template <class Setup>
int pkeyOp(EVP_PKEY *pkey, int (*init)(EVP_PKEY_CTX *), Setup setup, bool verify, const uint8_t *in, size_t len,
           const uint8_t *sig, size_t sigLen, StBytes *out) {
    // pkeyOp takes over pkey: once it is non-null, it is freed at the end whatever the outcome.
    if (!pkey) return ST_CRYPTO_FAILED;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(libctx(), pkey, nullptr);
    int rc = ST_CRYPTO_FAILED;
    // setup runs after init because the padding and digest are settings of an initialised context.
    if (ctx && init(ctx) == 1 && setup(ctx)) {
        if (verify) {
            // Any answer other than 1, whether a mismatch or a malformed signature, is reported as
            // ST_CRYPTO_INVALID.
            rc = EVP_PKEY_verify(ctx, sig, sigLen, in, len) == 1 ? (int)ST_OK : (int)ST_CRYPTO_INVALID;
        } else {
            size_t n = 0;
            // The operation is recognised by the init function's address. Any init other than the
            // sign or encrypt one runs EVP_PKEY_decrypt.
            bool decrypt = init == EVP_PKEY_decrypt_init;
            int (*run)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t) =
                init == EVP_PKEY_sign_init ? EVP_PKEY_sign : init == EVP_PKEY_encrypt_init ? EVP_PKEY_encrypt
                                                                                         : EVP_PKEY_decrypt;
            // The first call, with a null buffer, asks for the largest output size, and the second
            // call writes the output. n then shrinks to the true length. For example, OAEP
            // decryption under RSA-2048 asks for 256 bytes and returns only the message's length.
            if (run(ctx, nullptr, &n, in, len) == 1) {
                out->assign(n, 0);
                if (run(ctx, out->data(), &n, in, len) == 1) {
                    out->resize(n);
                    rc = ST_OK;
                } else {
                    // The buffer may hold part of a result, so it is wiped before it is emptied. A
                    // decryption failure means the ciphertext did not decrypt, hence
                    // ST_CRYPTO_INVALID.
                    stWipe(out->data(), out->size());
                    out->clear();
                    rc = decrypt ? ST_CRYPTO_INVALID : ST_CRYPTO_FAILED;
                }
            }
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return rc;
}

// ECDSA signatures travel as r || s; OpenSSL speaks DER.
bool derToRaw(const StBytes &der, size_t width, StBytes *raw) {
    // d2i advances the pointer it is given, so a copy of data() is passed.
    const unsigned char *p = der.data();
    ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
    if (!s) return false;
    // Both halves are padded to the curve's width. On P-256, a 31-byte r still yields a 64-byte r
    // || s.
    StBytes r = bnBytes(ECDSA_SIG_get0_r(s), width), t = bnBytes(ECDSA_SIG_get0_s(s), width);
    ECDSA_SIG_free(s);
    raw->assign(r.begin(), r.end());
    raw->insert(raw->end(), t.begin(), t.end());
    return true;
}

bool rawToDer(const uint8_t *sig, size_t len, StBytes *der) {
    ECDSA_SIG *s = ECDSA_SIG_new();
    // Each half is len/2 bytes. stEcdsaVerify has already required len to be twice the curve
    // width, e.g. 96 on P-384.
    BIGNUM *r = BN_bin2bn(sig, (int)(len / 2), nullptr), *t = BN_bin2bn(sig + len / 2, (int)(len / 2), nullptr);
    // ECDSA_SIG_set0 takes r and t over only on success, so on any failure all three are freed
    // here.
    if (!s || !r || !t || ECDSA_SIG_set0(s, r, t) != 1) {
        BN_free(r);
        BN_free(t);
        ECDSA_SIG_free(s);
        return false;
    }
    // The first call gives the DER length and the second writes it. i2d advances p, so p is a copy
    // of the buffer pointer.
    int n = i2d_ECDSA_SIG(s, nullptr);
    der->assign((size_t)(n > 0 ? n : 0), 0);
    unsigned char *p = der->data();
    bool ok = n > 0 && i2d_ECDSA_SIG(s, &p) == n;
    ECDSA_SIG_free(s);
    return ok;
}

}  // namespace

bool stCryptoAvailable() { return true; }
// OpenSSL performs every scheme with every hash, so nothing is left out of the mechanism list.
bool stCryptoSupports(StScheme, StHash) { return true; }
bool stCryptoSupportsCurve(int bits) { return curveName(bits) != nullptr; }
// OpenSSL signs and decrypts with n, e and d alone, so p, q and the CRT values are not required.
bool stRsaPrivateUsable(const StRsaKey &key) { return !key.n.empty() && !key.e.empty() && !key.d.empty(); }
// The point is not required, because ecPkey builds a private key from the scalar alone.
bool stEcPrivateUsable(const StEcKey &key) { return !key.d.empty(); }

// The length is taken from the digest itself: 20, 32, 48 or 64 bytes.
size_t stHashLen(StHash h) { return (size_t)EVP_MD_get_size(mdOf(h)); }

int stDigest(StHash h, const uint8_t *data, size_t len, StBytes *out) {
    // data may lie in *out: the hash goes to a buffer of its own first.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    static const uint8_t empty = 0;
    // With len 0, a pointer to a static byte is passed, so EVP_Digest is never handed a null data
    // pointer.
    if (EVP_Digest(len ? data : &empty, len, md, &n, mdOf(h), nullptr) != 1) return ST_CRYPTO_FAILED;
    out->assign(md, md + n);
    return ST_OK;
}

// With hashed null no digest is set, so the input is padded as it stands. With a hash set, OpenSSL
// wraps the input in that hash's DigestInfo.
static bool setPkcs1(EVP_PKEY_CTX *c, const StHash *hashed) {
    return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
           (!hashed || EVP_PKEY_CTX_set_signature_md(c, mdOf(*hashed)) == 1);
}

int stRsaSignPkcs1(const StRsaKey &key, const StHash *hashed, const uint8_t *in, size_t len,
                   StBytes *sig) {
    auto pad = [hashed](EVP_PKEY_CTX *c) { return setPkcs1(c, hashed); };
    // rsaPkey with priv true refuses a key without d.
    return pkeyOp(rsaPkey(key, true), EVP_PKEY_sign_init, pad, false, in, len, nullptr, 0, sig);
}

int stRsaVerifyPkcs1(const StRsaKey &key, const StHash *hashed, const uint8_t *in, size_t len, const uint8_t *sig,
                     size_t sigLen) {
    auto pad = [hashed](EVP_PKEY_CTX *c) { return setPkcs1(c, hashed); };
    // Verification builds the key from n and e only.
    return pkeyOp(rsaPkey(key, false), EVP_PKEY_verify_init, pad, true, in, len, sig, sigLen, nullptr);
}

int stRsaSignPss(const StRsaKey &key, StHash h, const uint8_t *hash, size_t saltLen, StBytes *sig) {
    auto pad = [h, saltLen](EVP_PKEY_CTX *c) {
        // One hash serves both the digest and MGF1. saltLen is narrowed to int for OpenSSL.
        return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(c, mdOf(h)) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, mdOf(h)) == 1 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(c, (int)saltLen) == 1;
    };
    // The input length is the hash's size, so hash must point at stHashLen(h) bytes.
    return pkeyOp(rsaPkey(key, true), EVP_PKEY_sign_init, pad, false, hash, stHashLen(h), nullptr, 0, sig);
}

int stRsaVerifyPss(const StRsaKey &key, StHash h, const uint8_t *hash, size_t saltLen, const uint8_t *sig,
                   size_t sigLen) {
    auto pad = [h, saltLen](EVP_PKEY_CTX *c) {
        return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(c, mdOf(h)) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, mdOf(h)) == 1 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(c, (int)saltLen) == 1;
    };
    return pkeyOp(rsaPkey(key, false), EVP_PKEY_verify_init, pad, true, hash, stHashLen(h), sig, sigLen, nullptr);
}

static bool setEncryptionPadding(EVP_PKEY_CTX *c, bool oaep, StHash h, const StBytes &label) {
    // With PKCS#1 v1.5 padding, h and label play no part.
    if (!oaep) return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1;
    if (EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING) != 1 || EVP_PKEY_CTX_set_rsa_oaep_md(c, mdOf(h)) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(c, mdOf(h)) != 1)
        return false;
    // An empty label leaves the context's label unset.
    if (label.empty()) return true;
    // The context takes over the copy.
    unsigned char *copy = (unsigned char *)OPENSSL_memdup(label.data(), label.size());
    // On success the context owns copy, so it is freed here only when it was not taken.
    if (copy && EVP_PKEY_CTX_set0_rsa_oaep_label(c, copy, (int)label.size()) == 1) return true;
    OPENSSL_free(copy);
    return false;
}

int stRsaEncrypt(const StRsaKey &key, bool oaep, StHash h, const StBytes &label, const uint8_t *in,
                 size_t len, StBytes *out) {
    auto pad = [&](EVP_PKEY_CTX *c) { return setEncryptionPadding(c, oaep, h, label); };
    // Encryption uses only n and e.
    return pkeyOp(rsaPkey(key, false), EVP_PKEY_encrypt_init, pad, false, in, len, nullptr, 0, out);
}

int stRsaDecrypt(const StRsaKey &key, bool oaep, StHash h, const StBytes &label, const uint8_t *in,
                 size_t len, StBytes *out) {
    auto pad = [&](EVP_PKEY_CTX *c) { return setEncryptionPadding(c, oaep, h, label); };
    // A failed decryption reaches the caller as ST_CRYPTO_INVALID through pkeyOp.
    return pkeyOp(rsaPkey(key, true), EVP_PKEY_decrypt_init, pad, false, in, len, nullptr, 0, out);
}

int stEcdsaSign(const StEcKey &key, const uint8_t *hash, size_t len, StBytes *sig) {
    StBytes der;
    auto none = [](EVP_PKEY_CTX *) { return true; };
    // No padding setup is needed. OpenSSL signs the input as given and answers in DER, which is
    // collected in der.
    int rc = pkeyOp(ecPkey(key, true), EVP_PKEY_sign_init, none, false, hash, len, nullptr, 0, &der);
    if (rc != ST_OK) return rc;
    // The DER signature is turned into r || s at the curve's width, which is 132 bytes on P-521.
    return derToRaw(der, curveBytes(key.bits), sig) ? (int)ST_OK : (int)ST_CRYPTO_FAILED;
}

int stEcdsaVerify(const StEcKey &key, const uint8_t *hash, size_t len, const uint8_t *sig, size_t sigLen) {
    StBytes der;
    // A signature of any other length is refused before conversion, so P-384 takes exactly 96
    // bytes.
    if (sigLen != 2 * curveBytes(key.bits) || !rawToDer(sig, sigLen, &der)) return ST_CRYPTO_INVALID;
    auto none = [](EVP_PKEY_CTX *) { return true; };
    return pkeyOp(ecPkey(key, false), EVP_PKEY_verify_init, none, true, hash, len, der.data(), der.size(), nullptr);
}

// A width of 0 keeps the number's minimal length.
static bool getBn(EVP_PKEY *pkey, const char *name, StBytes *out, size_t width = 0) {
    BIGNUM *b = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &b) != 1) return false;
    *out = bnBytes(b, width);
    BN_clear_free(b);
    return true;
}

int stRsaGenerate(unsigned bits, const StBytes &publicExponent, StRsaKey *key) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(libctx(), kRsaName, nullptr);
    BIGNUM *e = bn(publicExponent);
    EVP_PKEY *pkey = nullptr;
    // Sizes and exponents OpenSSL refuses end here as ST_CRYPTO_FAILED, never
    // ST_CRYPTO_UNSUPPORTED.
    bool ok = ctx && e && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, (int)bits) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_generate(ctx, &pkey) == 1;
    // All eight values are read back from the generated key. If any read fails, *key may be left
    // partly filled and the answer is ST_CRYPTO_FAILED.
    ok = ok && getBn(pkey, OSSL_PKEY_PARAM_RSA_N, &key->n) && getBn(pkey, OSSL_PKEY_PARAM_RSA_E, &key->e) &&
         getBn(pkey, OSSL_PKEY_PARAM_RSA_D, &key->d) && getBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, &key->p) &&
         getBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, &key->q) && getBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, &key->dp) &&
         getBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, &key->dq) &&
         getBn(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &key->qi);
    BN_free(e);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    return ok ? (int)ST_OK : (int)ST_CRYPTO_FAILED;
}

int stEcGenerate(int bits, StEcKey *key) {
    const char *curve = curveName(bits);
    if (!curve) return ST_CRYPTO_FAILED;
    // The key is generated in the module's own library context, like every other key here.
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(libctx(), nullptr, "EC", curve);
    if (!pkey) return ST_CRYPTO_FAILED;
    key->bits = bits;
    size_t n = 0;
    // The conversion format is set to uncompressed so that the point comes out as 04 || X || Y, 65
    // bytes on P-256. The first get only asks the size.
    bool ok = EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") == 1 &&
              EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n) == 1;
    if (ok) {
        key->point.assign(n, 0);
        ok = EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, key->point.data(), n, &n) == 1;
    }
    // d is padded to the curve's width, so a scalar whose top byte is zero still has 32 bytes on
    // P-256.
    ok = ok && getBn(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &key->d, curveBytes(bits));
    EVP_PKEY_free(pkey);
    return ok ? (int)ST_OK : (int)ST_CRYPTO_FAILED;
}

bool stCryptoSupportsEcdh(int bits) { return curveName(bits) != nullptr; }

int stEcdh(const StEcKey &key, const StBytes &peerPoint, StBytes *secret) {
    StEcKey peer;
    peer.bits = key.bits;
    peer.point = peerPoint;
    size_t width = curveBytes(key.bits);
    // A point off the curve, or of another size, is no public key of this curve.
    if (peerPoint.size() != 1 + 2 * width || peerPoint[0] != 0x04) return ST_CRYPTO_INVALID;
    // A peer point that OpenSSL will not import is answered as ST_CRYPTO_INVALID. A failure with
    // the token's own key stays ST_CRYPTO_FAILED.
    EVP_PKEY *mine = ecPkey(key, true), *theirs = ecPkey(peer, false);
    if (!theirs) {
        EVP_PKEY_free(mine);
        return ST_CRYPTO_INVALID;
    }
    EVP_PKEY_CTX *ctx = mine ? EVP_PKEY_CTX_new_from_pkey(libctx(), mine, nullptr) : nullptr;
    int rc = ST_CRYPTO_FAILED;
    size_t n = 0;
    if (ctx && EVP_PKEY_derive_init(ctx) == 1) {
        if (EVP_PKEY_derive_set_peer(ctx, theirs) != 1) rc = ST_CRYPTO_INVALID;
        else if (EVP_PKEY_derive(ctx, nullptr, &n) == 1 && n == width) {
            secret->assign(n, 0);
            if (EVP_PKEY_derive(ctx, secret->data(), &n) == 1 && n == width) rc = ST_OK;
            else {
                // A failed second derive may have written part of the secret, so the buffer is
                // wiped before it is emptied.
                stWipe(secret->data(), secret->size());
                secret->clear();
            }
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(theirs);
    return rc;
}
