// The software token module: mechanisms, signing, verifying, encrypting,
// decrypting, digesting, key-pair generation and random numbers. The rules
// (usage flags, one operation per kind and session, the two-call length
// convention) are here; the arithmetic is behind st_crypto.h.
#include <cstring>

#include "platform/st_keyinfo.h"
#include "module/st_module.h"

namespace {

// One row of what the token offers for a mechanism: the key size range in bits and the CKF_ flags
// that C_GetMechanismInfo reports. findMech narrows a copy of a row to what the crypto library can
// do.
struct MechInfo {
    CK_MECHANISM_TYPE type;
    CK_ULONG minBits, maxBits;
    CK_FLAGS flags;
};

// The EC capability flags reported with every EC mechanism: curves over prime fields, named by
// OID, points in uncompressed form.
const CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
// The full list before narrowing. RSA sizes run from 1024 to 4096 bits; the EC sizes are replaced
// by curveRange; digests carry no key size. C_GetMechanismList reports the offered ones in this
// order.
const MechInfo kMechs[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 4096, CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY},
    {CKM_SHA1_RSA_PKCS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA256_RSA_PKCS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA384_RSA_PKCS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA512_RSA_PKCS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
    {CKM_RSA_PKCS_PSS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA1_RSA_PKCS_PSS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA256_RSA_PKCS_PSS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA384_RSA_PKCS_PSS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA512_RSA_PKCS_PSS, 1024, 4096, CKF_SIGN | CKF_VERIFY},
    {CKM_RSA_PKCS_OAEP, 1024, 4096, CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_EC_KEY_PAIR_GEN, 256, 521, CKF_GENERATE_KEY_PAIR | kEcFlags},
    {CKM_ECDSA, 256, 521, CKF_SIGN | CKF_VERIFY | kEcFlags},
    {CKM_ECDSA_SHA256, 256, 521, CKF_SIGN | CKF_VERIFY | kEcFlags},
    {CKM_ECDSA_SHA384, 256, 521, CKF_SIGN | CKF_VERIFY | kEcFlags},
    {CKM_ECDSA_SHA512, 256, 521, CKF_SIGN | CKF_VERIFY | kEcFlags},
    {CKM_ECDH1_DERIVE, 256, 521, CKF_DERIVE | kEcFlags},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
};

bool hashOfMechanism(CK_MECHANISM_TYPE hashAlg, StHash *h);

// True if the scheme works with at least one hash from ST_SHA1 to ST_SHA512, counting through the
// enumerators in between. The unhashed PSS and OAEP mechanisms take their hash from the parameters
// at init, so one usable hash is enough to offer them.
bool anyHash(StScheme scheme) {
    for (int h = ST_SHA1; h <= ST_SHA512; ++h)
        if (stCryptoSupports(scheme, (StHash)h)) return true;
    return false;
}

// The range from the smallest to the largest curve for which `supports` holds;
// nothing of the mechanism is left when there is none.
void curveRange(bool (*supports)(int bits), MechInfo *out) {
    // Sizes are tried in ascending order: lo keeps the first supported one and hi the last.
    // Supported 384 and 521 only gives 384..521; no supported size gives 0..0 with the flags
    // cleared.
    CK_ULONG lo = 0, hi = 0;
    for (CK_ULONG bits : {256, 384, 521})
        if (supports((int)bits)) {
            if (!lo) lo = bits;
            hi = bits;
        }
    out->minBits = lo;
    out->maxBits = hi;
    if (!hi) out->flags = 0;
}

// A mechanism as the library under this build carries it out: the flags of
// what works, the curves it has. False when nothing of it is left.
bool findMech(CK_MECHANISM_TYPE type, MechInfo *out) {
    // Without the crypto library no mechanism is offered at all.
    if (!stCryptoAvailable()) return false;
    const MechInfo *m = nullptr;
    for (const MechInfo &k : kMechs)
        if (k.type == type) m = &k;
    if (!m) return false;
    *out = *m;
    // A fixed hash, used only to ask about the two CKM_RSA_PKCS schemes, which take no hash of
    // their own.
    StHash h = ST_SHA256;
    switch (type) {
    case CKM_RSA_PKCS:
        // The sign/verify pair and the encrypt/decrypt pair are kept or dropped on their own. A
        // library with raw PKCS#1 signing but no PKCS#1 encryption still offers CKM_RSA_PKCS, with
        // CKF_SIGN|CKF_VERIFY only.
        out->flags &= (stCryptoSupports(ST_SCHEME_PKCS1_RAW, h) ? CKF_SIGN | CKF_VERIFY : 0) |
                      (stCryptoSupports(ST_SCHEME_PKCS1_ENCRYPT, h) ? CKF_ENCRYPT | CKF_DECRYPT : 0);
        break;
    case CKM_SHA1_RSA_PKCS: out->flags = stCryptoSupports(ST_SCHEME_PKCS1, ST_SHA1) ? out->flags : 0; break;
    case CKM_SHA256_RSA_PKCS: out->flags = stCryptoSupports(ST_SCHEME_PKCS1, ST_SHA256) ? out->flags : 0; break;
    case CKM_SHA384_RSA_PKCS: out->flags = stCryptoSupports(ST_SCHEME_PKCS1, ST_SHA384) ? out->flags : 0; break;
    case CKM_SHA512_RSA_PKCS: out->flags = stCryptoSupports(ST_SCHEME_PKCS1, ST_SHA512) ? out->flags : 0; break;
    // The unhashed PSS mechanism takes its hash from CK_RSA_PKCS_PSS_PARAMS, so any supported hash
    // keeps it.
    case CKM_RSA_PKCS_PSS: out->flags = anyHash(ST_SCHEME_PSS) ? out->flags : 0; break;
    case CKM_SHA1_RSA_PKCS_PSS: out->flags = stCryptoSupports(ST_SCHEME_PSS, ST_SHA1) ? out->flags : 0; break;
    case CKM_SHA256_RSA_PKCS_PSS: out->flags = stCryptoSupports(ST_SCHEME_PSS, ST_SHA256) ? out->flags : 0; break;
    case CKM_SHA384_RSA_PKCS_PSS: out->flags = stCryptoSupports(ST_SCHEME_PSS, ST_SHA384) ? out->flags : 0; break;
    case CKM_SHA512_RSA_PKCS_PSS: out->flags = stCryptoSupports(ST_SCHEME_PSS, ST_SHA512) ? out->flags : 0; break;
    case CKM_RSA_PKCS_OAEP: out->flags = anyHash(ST_SCHEME_OAEP) ? out->flags : 0; break;
    case CKM_EC_KEY_PAIR_GEN:
    case CKM_ECDSA:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    // Key-pair generation and all ECDSA mechanisms share one curve question; ECDH asks a separate
    // one.
    case CKM_ECDSA_SHA512: curveRange(stCryptoSupportsCurve, out); break;
    case CKM_ECDH1_DERIVE: curveRange(stCryptoSupportsEcdh, out); break;
    default: break;
    }
    // A mechanism with every flag cleared is not offered. C_GetMechanismList leaves it out, and
    // init and key generation return CKR_MECHANISM_INVALID.
    return out->flags != 0;
}

// What a mechanism does with the data it is given.
enum Family { FAM_RSA_PKCS, FAM_RSA_PSS, FAM_RSA_OAEP, FAM_ECDSA, FAM_DIGEST };
// How compute and verifyNow treat a mechanism. The family picks the padding or digest path; hashes
// says whether op.data is hashed first; hash is that hash, and it is also op->hash for families
// whose parameters don't set one.
struct MechRule {
    CK_MECHANISM_TYPE type;
    Family family;
    bool hashes;  // hashes the data first (else the data is the input as it stands)
    StHash hash;
};
// Key-pair generation and ECDH have no row here. initOperation refuses a mechanism without a row,
// so neither can start a sign, verify, encrypt, decrypt or digest. For PSS and OAEP, checkParams
// replaces the row's hash with the one in the parameters.
const MechRule kRules[] = {
    {CKM_RSA_PKCS, FAM_RSA_PKCS, false, ST_SHA256},
    {CKM_SHA1_RSA_PKCS, FAM_RSA_PKCS, true, ST_SHA1},
    {CKM_SHA256_RSA_PKCS, FAM_RSA_PKCS, true, ST_SHA256},
    {CKM_SHA384_RSA_PKCS, FAM_RSA_PKCS, true, ST_SHA384},
    {CKM_SHA512_RSA_PKCS, FAM_RSA_PKCS, true, ST_SHA512},
    {CKM_RSA_PKCS_PSS, FAM_RSA_PSS, false, ST_SHA256},
    {CKM_SHA1_RSA_PKCS_PSS, FAM_RSA_PSS, true, ST_SHA1},
    {CKM_SHA256_RSA_PKCS_PSS, FAM_RSA_PSS, true, ST_SHA256},
    {CKM_SHA384_RSA_PKCS_PSS, FAM_RSA_PSS, true, ST_SHA384},
    {CKM_SHA512_RSA_PKCS_PSS, FAM_RSA_PSS, true, ST_SHA512},
    {CKM_RSA_PKCS_OAEP, FAM_RSA_OAEP, false, ST_SHA1},
    {CKM_ECDSA, FAM_ECDSA, false, ST_SHA256},
    {CKM_ECDSA_SHA256, FAM_ECDSA, true, ST_SHA256},
    {CKM_ECDSA_SHA384, FAM_ECDSA, true, ST_SHA384},
    {CKM_ECDSA_SHA512, FAM_ECDSA, true, ST_SHA512},
    {CKM_SHA_1, FAM_DIGEST, true, ST_SHA1},
    {CKM_SHA256, FAM_DIGEST, true, ST_SHA256},
    {CKM_SHA384, FAM_DIGEST, true, ST_SHA384},
    {CKM_SHA512, FAM_DIGEST, true, ST_SHA512},
};

// A linear search; null when the mechanism has no row.
const MechRule *findRule(CK_MECHANISM_TYPE type) {
    for (const MechRule &r : kRules)
        if (r.type == type) return &r;
    return nullptr;
}

// Maps a CKM_ digest mechanism, as named in PSS and OAEP parameters, to the library's hash. Any
// other value returns false, which checkParams reports as invalid parameters.
bool hashOfMechanism(CK_MECHANISM_TYPE hashAlg, StHash *h) {
    switch (hashAlg) {
    case CKM_SHA_1: *h = ST_SHA1; return true;
    case CKM_SHA256: *h = ST_SHA256; return true;
    case CKM_SHA384: *h = ST_SHA384; return true;
    case CKM_SHA512: *h = ST_SHA512; return true;
    default: return false;
    }
}

// MGF1 with the same hash as h; the default arm covers ST_SHA512. checkParams compares the
// caller's mgf with this value, so a pair that doesn't match is refused.
CK_RSA_PKCS_MGF_TYPE mgfOf(StHash h) {
    switch (h) {
    case ST_SHA1: return CKG_MGF1_SHA1;
    case ST_SHA256: return CKG_MGF1_SHA256;
    case ST_SHA384: return CKG_MGF1_SHA384;
    default: return CKG_MGF1_SHA512;
    }
}

// DER of the named curves the token knows.
struct Curve {
    // Key size in bits, as reported in fresh.ec.bits and by stCurveBits.
    int bits;
    // The full DER encoding of the curve's OID, compared byte for byte with CKA_EC_PARAMS.
    StBytes oid;
};
const Curve kCurves[] = {
    {256, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
    {384, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}},
    {521, {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}},
};

// Needs an exact byte match with a table entry. Any other encoding, including an empty value,
// yields 0, which callers read as an unknown curve.
int curveBits(const StBytes &params) {
    for (const Curve &c : kCurves)
        if (c.oid == params) return c.bits;
    return 0;
}

// Returns the stored value, or a static empty value when the attribute is missing, so callers can
// compare or copy without a presence check. The reference is valid only while the map entry lives.
const StBytes &attr(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type) {
    static const StBytes none;
    auto it = attrs.find(type);
    return it == attrs.end() ? none : it->second;
}

// Succeeds only when the stored value is exactly sizeof(CK_ULONG) bytes. A missing or odd-sized
// value returns false and leaves *v as it was, which is why callers set their variables to 0
// first.
bool attrUlong(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type, CK_ULONG *v) {
    const StBytes &a = attr(attrs, type);
    if (a.size() != sizeof(CK_ULONG)) return false;
    memcpy(v, a.data(), sizeof *v);
    return true;
}

// A usage flag the key does not carry is allowed, as for keys of other tokens
// made without it; a flag set to false forbids.
bool usageAllowed(const StAttrMap &attrs, CK_ATTRIBUTE_TYPE type) {
    // A present flag allows only when it is exactly one byte and not CK_FALSE; a value of any
    // other size forbids as well.
    auto it = attrs.find(type);
    return it == attrs.end() || (it->second.size() == 1 && it->second[0] != CK_FALSE);
}

// The modulus length in bytes without leading zero bytes: a 257-byte CKA_MODULUS that begins with
// 00 gives 256. This k is the length of every RSA signature and ciphertext; an empty modulus gives
// 0.
size_t rsaBytes(const StOperation &op) {
    size_t i = 0;
    while (i < op.rsa.n.size() && op.rsa.n[i] == 0) ++i;
    return op.rsa.n.size() - i;
}

// Bytes per coordinate, rounded up: 521 bits gives (521+7)/8 = 66, so an ECDSA signature r||s is
// 132 bytes.
size_t ecBytes(const StOperation &op) { return (size_t)(op.ec.bits + 7) / 8; }

// Returns a pointer that is never null, even for empty data, so the library calls never receive a
// null pointer with length 0.
const uint8_t *bytesOrEmpty(const StBytes &v) {
    static const uint8_t empty = 0;
    return v.empty() ? &empty : v.data();
}

// ST_OK becomes CKR_OK, ST_CRYPTO_INVALID becomes the caller's code (a bad signature or
// ciphertext), and anything else becomes CKR_FUNCTION_FAILED.
CK_RV fromCrypto(int rc, CK_RV invalid) {
    if (rc == ST_OK) return CKR_OK;
    return rc == ST_CRYPTO_INVALID ? invalid : CKR_FUNCTION_FAILED;
}

// The kind of operation each init starts, the usage flag and key class it needs.
struct OpNeeds {
    CK_FLAGS mechFlag;
    CK_ATTRIBUTE_TYPE usage;
    CK_OBJECT_CLASS keyClass;
};
// Indexed by StOpKind. The zeros in the digest row are never read, because initOperation checks
// usage and class only when there is a key.
const OpNeeds kNeeds[ST_OP_COUNT] = {
    {CKF_SIGN, CKA_SIGN, CKO_PRIVATE_KEY},
    {CKF_VERIFY, CKA_VERIFY, CKO_PUBLIC_KEY},
    {CKF_ENCRYPT, CKA_ENCRYPT, CKO_PUBLIC_KEY},
    {CKF_DECRYPT, CKA_DECRYPT, CKO_PRIVATE_KEY},
    {CKF_DIGEST, 0, 0},
};

// The public point of an EC private key, for a library that cannot sign
// without it: the key's own CKA_PUBLIC_KEY_INFO (keys made here carry it),
// else the public key of the same CKA_ID and curve that the session sees.
StBytes publicPointFor(const StObject &key, const StSession &s) {
    // The key's own CKA_PUBLIC_KEY_INFO comes first; an empty result falls through to the search.
    StBytes point = stPointOfPublicKeyInfo(attr(key.attrs, CKA_PUBLIC_KEY_INFO));
    if (!point.empty()) return point;
    const StBytes &id = attr(key.attrs, CKA_ID), &params = attr(key.attrs, CKA_EC_PARAMS);
    // Scans every object for the first one in the key's slot that the session can see: an EC
    // public key whose CKA_ID is present and equal to the key's, with identical CKA_EC_PARAMS.
    for (const auto &entry : stM.objects) {
        const StObject &o = entry.second;
        CK_ULONG cls = 0, type = 0;
        if (o.slot != key.slot || !attrUlong(o.attrs, CKA_CLASS, &cls) || cls != CKO_PUBLIC_KEY ||
            !attrUlong(o.attrs, CKA_KEY_TYPE, &type) || type != CKK_EC || !stObjectVisible(o, s))
            continue;
        if (o.attrs.count(CKA_ID) && attr(o.attrs, CKA_ID) == id && attr(o.attrs, CKA_EC_PARAMS) == params)
            return stUnwrapPoint(attr(o.attrs, CKA_EC_POINT));
    }
    // With no match the point is empty, and the second stEcPrivateUsable check in initOperation
    // turns that into CKR_KEY_TYPE_INCONSISTENT.
    return StBytes();
}

// Sets op->hash from the mechanism parameters, plus op->saltLen for PSS and op->label for OAEP; no
// other family reads pParameter. The length must equal the struct size exactly, and the struct is
// copied with memcpy rather than read in place.
CK_RV checkParams(StOperation *op, const MechRule &rule, const CK_MECHANISM &m) {
    if (rule.family == FAM_RSA_PSS) {
        if (!m.pParameter || m.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
        CK_RSA_PKCS_PSS_PARAMS p;
        memcpy(&p, m.pParameter, sizeof p);
        StHash h;
        // CNG and the common clients hash the mask with the message's hash: other pairs are refused.
        if (!hashOfMechanism(p.hashAlg, &h) || p.mgf != mgfOf(h) || (rule.hashes && h != rule.hash) ||
            !stCryptoSupports(ST_SCHEME_PSS, h))
            return CKR_MECHANISM_PARAM_INVALID;
        op->hash = h;
        // Checked against the key's size once the key is known.
        if (p.sLen > ST_MAX_VALUE_LEN) return CKR_MECHANISM_PARAM_INVALID;
        op->saltLen = (size_t)p.sLen;
    } else if (rule.family == FAM_RSA_OAEP) {
        if (!m.pParameter || m.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
        CK_RSA_PKCS_OAEP_PARAMS p;
        memcpy(&p, m.pParameter, sizeof p);
        StHash h;
        if (!hashOfMechanism(p.hashAlg, &h) || p.mgf != mgfOf(h) || !stCryptoSupports(ST_SCHEME_OAEP, h))
            return CKR_MECHANISM_PARAM_INVALID;
        // A source of 0 is accepted as well as CKZ_DATA_SPECIFIED.
        if (p.source != 0 && p.source != CKZ_DATA_SPECIFIED) return CKR_MECHANISM_PARAM_INVALID;
        // A null label pointer is allowed only with a length of 0.
        if ((!p.pSourceData && p.ulSourceDataLen) || p.ulSourceDataLen > ST_MAX_VALUE_LEN)
            return CKR_MECHANISM_PARAM_INVALID;
        op->hash = h;
        const uint8_t *l = (const uint8_t *)p.pSourceData;
        // The label is copied, so the operation keeps no pointer into the caller's parameters.
        op->label.assign(l, l + (p.pSourceData ? p.ulSourceDataLen : 0));
    } else {
        // Every other family uses the hash fixed by its row.
        op->hash = rule.hash;
    }
    return CKR_OK;
}

// Builds the new operation in a local StOperation and puts it into the session only after every
// check has passed, so a failed init leaves no active operation behind. The checks run in this
// order: session, mechanism pointer, no active operation of this kind, key handle visible to the
// session, mechanism offered with a rule and the flag this kind needs, parameters, key class and
// usage, key type, login, key material.
CK_RV initOperation(StOpKind kind, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
                    int fn) {
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, fn, false, hSession, &s);
    if (rv != CKR_OK) return rv;
    if (!pMechanism) return CKR_ARGUMENTS_BAD;
    StOperation &op = s->ops[kind];
    // One operation of each kind per session: a second init of the same kind fails and leaves the
    // first one running.
    if (op.active) return CKR_OPERATION_ACTIVE;
    const StObject *key = nullptr;
    if (kind != ST_OP_DIGEST) {
        auto it = stM.objects.find(hKey);
        if (it == stM.objects.end() || !stObjectVisible(it->second, *s)) return CKR_KEY_HANDLE_INVALID;
        key = &it->second;
    }
    MechInfo info;
    const MechRule *rule = findRule(pMechanism->mechanism);
    // A mechanism that is offered but lacks this kind's flag is refused too: CKM_RSA_PKCS_OAEP for
    // signing gives CKR_MECHANISM_INVALID.
    if (!findMech(pMechanism->mechanism, &info) || !rule || !(info.flags & kNeeds[kind].mechFlag))
        return CKR_MECHANISM_INVALID;
    StOperation fresh;
    rv = checkParams(&fresh, *rule, *pMechanism);
    if (rv != CKR_OK) return rv;
    if (key) {
        CK_ULONG cls = 0, type = 0;
        attrUlong(key->attrs, CKA_CLASS, &cls);
        attrUlong(key->attrs, CKA_KEY_TYPE, &type);
        if (cls != kNeeds[kind].keyClass || !usageAllowed(key->attrs, kNeeds[kind].usage))
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        // Every family but ECDSA needs an RSA key.
        bool rsa = rule->family != FAM_ECDSA;
        if (type != (rsa ? CKK_RSA : CKK_EC)) return CKR_KEY_TYPE_INCONSISTENT;
        // Only private keys need the user logged in on the session's slot.
        if (cls == CKO_PRIVATE_KEY && stM.slots[s->slot].login != (int)CKU_USER) return CKR_USER_NOT_LOGGED_IN;
        fresh.keyType = type;
        // Also true for a public key marked CKA_PRIVATE.
        fresh.privateKey = cls == CKO_PRIVATE_KEY || stAttrTrue(key->attrs, CKA_PRIVATE);
        const StAttrMap &a = key->attrs;
        if (rsa) {
            // A public key simply leaves the private components empty.
            fresh.rsa.n = attr(a, CKA_MODULUS);
            fresh.rsa.e = attr(a, CKA_PUBLIC_EXPONENT);
            fresh.rsa.d = attr(a, CKA_PRIVATE_EXPONENT);
            fresh.rsa.p = attr(a, CKA_PRIME_1);
            fresh.rsa.q = attr(a, CKA_PRIME_2);
            fresh.rsa.dp = attr(a, CKA_EXPONENT_1);
            fresh.rsa.dq = attr(a, CKA_EXPONENT_2);
            fresh.rsa.qi = attr(a, CKA_COEFFICIENT);
            // Without a modulus there is no k to size results and checks.
            if (fresh.rsa.n.empty()) return CKR_KEY_TYPE_INCONSISTENT;
            // PSS: the salt, the hash and two more bytes must fit the encoded
            // message of emLen = ceil((modBits - 1) / 8) bytes.
            if (rule->family == FAM_RSA_PSS) {
                size_t k = rsaBytes(fresh), hLen = stHashLen(fresh.hash);
                size_t emLen = k;
                // A first nonzero modulus byte of 1 means 8(k-1)+1 bits, so emLen is one byte
                // shorter. A 2049-bit modulus gives k = 257 and emLen = 256; with SHA-256 the salt
                // may then be up to 256 - 32 - 2 = 222 bytes.
                if (k > 0 && fresh.rsa.n[fresh.rsa.n.size() - k] == 1) emLen = k - 1;  // modBits = 8(k-1)+1
                // Failures from here set rv instead of returning, so the private components
                // already copied into fresh are wiped at the end.
                if (emLen < hLen + 2 || fresh.saltLen > emLen - hLen - 2) rv = CKR_MECHANISM_PARAM_INVALID;
            }
            // The DLL's library needs the primes of a private key.
            if (cls == CKO_PRIVATE_KEY && !stRsaPrivateUsable(fresh.rsa)) rv = CKR_KEY_TYPE_INCONSISTENT;
        } else {
            // The curve must be one of kCurves and supported by the library. An unknown encoding
            // means an inconsistent key; a known but unsupported curve is a size error.
            fresh.ec.bits = curveBits(attr(a, CKA_EC_PARAMS));
            if (!fresh.ec.bits) return CKR_KEY_TYPE_INCONSISTENT;
            if (!stCryptoSupportsCurve(fresh.ec.bits)) return CKR_KEY_SIZE_RANGE;
            fresh.ec.point = stUnwrapPoint(attr(a, CKA_EC_POINT));
            fresh.ec.d = attr(a, CKA_VALUE);
            // A private key that the library can't use on its own gets the point of a matching
            // public key.
            if (cls == CKO_PRIVATE_KEY && !stEcPrivateUsable(fresh.ec)) {
                fresh.ec.point = publicPointFor(*key, *s);
                if (!stEcPrivateUsable(fresh.ec)) rv = CKR_KEY_TYPE_INCONSISTENT;
            }
        }
        // Every failure after key material was copied goes through stEndOperation, which wipes the
        // private components of fresh.
        if (rv != CKR_OK) {
            stEndOperation(&fresh);
            return rv;
        }
    }
    // mech and active are set last. After the copy into the session slot, the local is wiped in
    // the same way as on the failure paths.
    fresh.mech = pMechanism->mechanism;
    fresh.active = true;
    op = fresh;
    stEndOperation(&fresh);
    return CKR_OK;
}

// Length of the result before it is computed; 0 when only computing tells.
size_t resultLength(const StOperation &op, StOpKind kind) {
    // A digest is the hash length, ECDSA is two coordinates (96 bytes for a 384-bit curve), and
    // RSA is k. For a decryption k is only an upper bound, and finish never compares a buffer
    // against it.
    const MechRule *rule = findRule(op.mech);
    if (rule->family == FAM_DIGEST) return stHashLen(op.hash);
    if (rule->family == FAM_ECDSA) return 2 * ecBytes(op);
    return rsaBytes(op);  // a decryption is at most this long
}

// Signs, encrypts, decrypts or digests op.data into *out.
CK_RV compute(StOperation &op, StOpKind kind, StBytes *out) {
    // For hashed mechanisms op.data is hashed first, so for CKM_SHA256_RSA_PKCS the input becomes
    // 32 bytes. The digest family returns that hash as the result.
    const MechRule *rule = findRule(op.mech);
    StBytes input = op.data;
    int rc;
    if (rule->hashes && stDigest(rule->hash, bytesOrEmpty(input), input.size(), &input) != ST_OK)
        return CKR_FUNCTION_FAILED;
    if (rule->family == FAM_DIGEST) {
        *out = input;
        return CKR_OK;
    }
    size_t k = rsaBytes(op);
    switch (rule->family) {
    case FAM_RSA_PKCS:
        if (kind == ST_OP_SIGN) {
            // A DigestInfo adds at most 19 bytes to the hash.
            if (input.size() + (rule->hashes ? 19 : 0) + 11 > k) return CKR_DATA_LEN_RANGE;
            return fromCrypto(stRsaSignPkcs1(op.rsa, rule->hashes ? &rule->hash : nullptr, bytesOrEmpty(input),
                                             input.size(), out),
                              CKR_FUNCTION_FAILED);
        }
        if (kind == ST_OP_ENCRYPT) {
            // Plaintext may be up to k - 11 bytes.
            if (input.size() + 11 > k) return CKR_DATA_LEN_RANGE;
            return fromCrypto(stRsaEncrypt(op.rsa, false, op.hash, op.label, bytesOrEmpty(input), input.size(), out),
                              CKR_FUNCTION_FAILED);
        }
        // A ciphertext must be exactly k bytes.
        if (input.size() != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
        rc = stRsaDecrypt(op.rsa, false, op.hash, op.label, input.data(), input.size(), out);
        return fromCrypto(rc, CKR_ENCRYPTED_DATA_INVALID);
    case FAM_RSA_PSS:
        // PSS signs a hash: for the unhashed CKM_RSA_PKCS_PSS the caller's data must already be
        // exactly the parameter hash's length.
        if (input.size() != stHashLen(op.hash)) return CKR_DATA_LEN_RANGE;
        // The salt is checked again here against k, while initOperation checked it against emLen.
        if (op.saltLen + stHashLen(op.hash) + 2 > k) return CKR_MECHANISM_PARAM_INVALID;
        return fromCrypto(stRsaSignPss(op.rsa, op.hash, input.data(), op.saltLen, out), CKR_FUNCTION_FAILED);
    case FAM_RSA_OAEP:
        if (kind == ST_OP_ENCRYPT) {
            // OAEP plaintext may be at most k - 2hLen - 2 bytes: with k = 256 and SHA-256 that is
            // 190.
            if (input.size() + 2 * stHashLen(op.hash) + 2 > k) return CKR_DATA_LEN_RANGE;
            return fromCrypto(stRsaEncrypt(op.rsa, true, op.hash, op.label, bytesOrEmpty(input), input.size(), out),
                              CKR_FUNCTION_FAILED);
        }
        if (input.size() != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
        rc = stRsaDecrypt(op.rsa, true, op.hash, op.label, input.data(), input.size(), out);
        return fromCrypto(rc, CKR_ENCRYPTED_DATA_INVALID);
    case FAM_ECDSA:
        // ECDSA signs the hash, or for CKM_ECDSA the caller's data as given.
        return fromCrypto(stEcdsaSign(op.ec, bytesOrEmpty(input), input.size(), out), CKR_FUNCTION_FAILED);
    default:
        return CKR_FUNCTION_FAILED;
    }
}

// The end of a sign, encrypt, decrypt or digest: the two-call length
// convention, then the result. A length question or a buffer too small
// leaves the operation active; anything else ends it.
CK_RV finish(StOperation &op, StOpKind kind, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) {
    // When pOut is null, this estimate is the answer to the length question; for a decryption it
    // is the upper bound k.
    size_t expect = resultLength(op, kind);
    // A plaintext's length is known only after decrypting, so decryption skips the early size
    // check and relies on the check after compute.
    bool knownExactly = kind != ST_OP_DECRYPT;
    if (!pOut) {
        *pulOutLen = (CK_ULONG)expect;
        return CKR_OK;
    }
    if (knownExactly && *pulOutLen < expect) {
        *pulOutLen = (CK_ULONG)expect;
        return CKR_BUFFER_TOO_SMALL;
    }
    StBytes out;
    CK_RV rv = compute(op, kind, &out);
    // A buffer too small for the real result: the result is wiped, the needed size reported, and
    // the operation stays active so the caller can repeat the call.
    if (rv == CKR_OK && *pulOutLen < out.size()) {
        *pulOutLen = (CK_ULONG)out.size();
        stWipe(out.data(), out.size());
        return CKR_BUFFER_TOO_SMALL;
    }
    if (rv == CKR_OK) {
        if (!out.empty()) memcpy(pOut, out.data(), out.size());
        *pulOutLen = (CK_ULONG)out.size();
        stWipe(out.data(), out.size());
    }
    // Any other outcome, success or error, ends the operation.
    stEndOperation(&op);
    return rv;
}

// Hashes in the same way as compute, and rejects a signature of the wrong length (k for RSA,
// 2*ecBytes for ECDSA) before asking the library; a library mismatch becomes
// CKR_SIGNATURE_INVALID. Both callers end the operation whatever this returns.
CK_RV verifyNow(StOperation &op, const uint8_t *sig, size_t sigLen) {
    const MechRule *rule = findRule(op.mech);
    StBytes input = op.data;
    if (rule->hashes && stDigest(rule->hash, bytesOrEmpty(input), input.size(), &input) != ST_OK)
        return CKR_FUNCTION_FAILED;
    size_t k = rsaBytes(op);
    switch (rule->family) {
    case FAM_RSA_PKCS:
        if (sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
        if (input.size() + (rule->hashes ? 19 : 0) + 11 > k) return CKR_DATA_LEN_RANGE;
        return fromCrypto(stRsaVerifyPkcs1(op.rsa, rule->hashes ? &rule->hash : nullptr, bytesOrEmpty(input),
                                           input.size(), sig, sigLen),
                          CKR_SIGNATURE_INVALID);
    case FAM_RSA_PSS:
        if (sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
        if (input.size() != stHashLen(op.hash)) return CKR_DATA_LEN_RANGE;
        return fromCrypto(stRsaVerifyPss(op.rsa, op.hash, input.data(), op.saltLen, sig, sigLen),
                          CKR_SIGNATURE_INVALID);
    case FAM_ECDSA:
        if (sigLen != 2 * ecBytes(op)) return CKR_SIGNATURE_LEN_RANGE;
        return fromCrypto(stEcdsaVerify(op.ec, bytesOrEmpty(input), input.size(), sig, sigLen),
                          CKR_SIGNATURE_INVALID);
    default:
        return CKR_FUNCTION_FAILED;
    }
}

// Entry into an active operation of a session.
CK_RV enterOperation(StCall *call, int fn, CK_SESSION_HANDLE hSession, StOpKind kind, StOperation **op) {
    // Looks up the session, then that session's operation of this kind; an inactive one gives
    // CKR_OPERATION_NOT_INITIALIZED with *op already set.
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(call, fn, false, hSession, &s);
    if (rv != CKR_OK) return rv;
    *op = &s->ops[kind];
    return (*op)->active ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV singlePart(int fn, StOpKind kind, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) {
    // The one-shot C_Sign, C_Encrypt, C_Decrypt and C_Digest. Bad arguments, data over
    // ST_MAX_DATA_LEN, or an operation that has already taken update parts each end the operation
    // with an error.
    StCall call;
    StOperation *op = nullptr;
    CK_RV rv = enterOperation(&call, fn, hSession, kind, &op);
    if (rv != CKR_OK) return rv;
    if ((!pData && ulDataLen) || !pulOutLen) {
        stEndOperation(op);
        return CKR_ARGUMENTS_BAD;
    }
    if (op->parts) {
        stEndOperation(op);
        return CKR_OPERATION_ACTIVE;
    }
    if (ulDataLen > ST_MAX_DATA_LEN) {
        stEndOperation(op);
        return CKR_ARGUMENTS_BAD;
    }
    // The data of this call replaces whatever the operation held.
    op->data.assign(pData, pData + (pData ? ulDataLen : 0));
    rv = finish(*op, kind, pOut, pulOutLen);
    // If finish left the operation active (a length question or a buffer too small), the caller
    // sends the whole data again, so this copy is wiped and dropped. Otherwise stEndOperation has
    // already wiped it.
    if (op->active) stWipe(op->data.data(), op->data.size());  // given again on the next call
    if (op->active) op->data.clear();
    return rv;
}

// Appends a part and marks the operation as multi-part, which makes a later one-shot call fail.
// The limit is written as a subtraction so that the total never passes ST_MAX_DATA_LEN and no sum
// can overflow; a bad part ends the operation.
CK_RV update(int fn, StOpKind kind, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    StCall call;
    StOperation *op = nullptr;
    CK_RV rv = enterOperation(&call, fn, hSession, kind, &op);
    if (rv != CKR_OK) return rv;
    if ((!pPart && ulPartLen) || ulPartLen > ST_MAX_DATA_LEN - op->data.size()) {
        stEndOperation(op);
        return CKR_ARGUMENTS_BAD;
    }
    op->parts = true;
    if (pPart) op->data.insert(op->data.end(), pPart, pPart + ulPartLen);
    return CKR_OK;
}

// Works without any update as well, on empty data. Unlike singlePart, it keeps the collected data
// across a length question, so the caller repeats only this call.
CK_RV finalPart(int fn, StOpKind kind, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) {
    StCall call;
    StOperation *op = nullptr;
    CK_RV rv = enterOperation(&call, fn, hSession, kind, &op);
    if (rv != CKR_OK) return rv;
    if (!pulOutLen) {
        stEndOperation(op);
        return CKR_ARGUMENTS_BAD;
    }
    return finish(*op, kind, pOut, pulOutLen);
}

}  // namespace

// Wipes the collected data and every private key component, then resets the operation to its
// default state. The operation can then be started again by a new init.
void stEndOperation(StOperation *op) {
    stWipe(op->data.data(), op->data.size());
    for (StBytes *v : {&op->rsa.d, &op->rsa.p, &op->rsa.q, &op->rsa.dp, &op->rsa.dq, &op->rsa.qi, &op->ec.d})
        stWipe(v->data(), v->size());
    *op = StOperation();
}

// ---- mechanisms --------------------------------------------------------------

CK_RV CK_CALL_SPEC stFn_C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                           CK_ULONG_PTR pulCount) {
    // Applies the two-call convention to the list of mechanisms that findMech still offers; the
    // list is worked out again on each call.
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_GetMechanismList, false);
    if (rv == CKR_OK) rv = stCheckSlot(slotID, true);
    if (rv != CKR_OK) return rv;
    if (!pulCount) return CKR_ARGUMENTS_BAD;
    CK_ULONG n = stCryptoAvailable() ? (CK_ULONG)(sizeof kMechs / sizeof kMechs[0]) : 0;
    std::vector<CK_MECHANISM_TYPE> offered;
    MechInfo info;
    for (CK_ULONG i = 0; i < n; ++i)
        if (findMech(kMechs[i].type, &info)) offered.push_back(kMechs[i].type);
    n = (CK_ULONG)offered.size();
    if (!pMechanismList) {
        *pulCount = n;
        return CKR_OK;
    }
    // A list too small gets the needed count and CKR_BUFFER_TOO_SMALL, with nothing written.
    if (*pulCount < n) {
        *pulCount = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i) pMechanismList[i] = offered[i];
    *pulCount = n;
    return CKR_OK;
}

// Reports the narrowed row, so the EC sizes are the range of curves the library supports.
CK_RV CK_CALL_SPEC stFn_C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    StCall call;
    CK_RV rv = stEnter(&call, STF_C_GetMechanismInfo, false);
    if (rv == CKR_OK) rv = stCheckSlot(slotID, true);
    if (rv != CKR_OK) return rv;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    MechInfo m;
    if (!findMech(type, &m)) return CKR_MECHANISM_INVALID;
    pInfo->ulMinKeySize = m.minBits;
    pInfo->ulMaxKeySize = m.maxBits;
    pInfo->flags = m.flags;
    return CKR_OK;
}

// ---- operations ----------------------------------------------------------------

CK_RV CK_CALL_SPEC stFn_C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return initOperation(ST_OP_SIGN, hSession, pMechanism, hKey, STF_C_SignInit);
}
CK_RV CK_CALL_SPEC stFn_C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return singlePart(STF_C_Sign, ST_OP_SIGN, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}
CK_RV CK_CALL_SPEC stFn_C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return update(STF_C_SignUpdate, ST_OP_SIGN, hSession, pPart, ulPartLen);
}
CK_RV CK_CALL_SPEC stFn_C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return finalPart(STF_C_SignFinal, ST_OP_SIGN, hSession, pSignature, pulSignatureLen);
}

CK_RV CK_CALL_SPEC stFn_C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return initOperation(ST_OP_VERIFY, hSession, pMechanism, hKey, STF_C_VerifyInit);
}
CK_RV CK_CALL_SPEC stFn_C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                 CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    // Has no two-call step and always ends the operation: on bad arguments, on earlier update
    // parts, and after any verification result.
    StCall call;
    StOperation *op = nullptr;
    CK_RV rv = enterOperation(&call, STF_C_Verify, hSession, ST_OP_VERIFY, &op);
    if (rv != CKR_OK) return rv;
    if ((!pData && ulDataLen) || (!pSignature && ulSignatureLen) || ulDataLen > ST_MAX_DATA_LEN) rv = CKR_ARGUMENTS_BAD;
    else if (op->parts) rv = CKR_OPERATION_ACTIVE;
    if (rv == CKR_OK) {
        op->data.assign(pData, pData + (pData ? ulDataLen : 0));
        rv = verifyNow(*op, pSignature, ulSignatureLen);
    }
    stEndOperation(op);
    return rv;
}
CK_RV CK_CALL_SPEC stFn_C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return update(STF_C_VerifyUpdate, ST_OP_VERIFY, hSession, pPart, ulPartLen);
}
CK_RV CK_CALL_SPEC stFn_C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    // Verifies the data collected by C_VerifyUpdate, then ends the operation whatever the result.
    StCall call;
    StOperation *op = nullptr;
    CK_RV rv = enterOperation(&call, STF_C_VerifyFinal, hSession, ST_OP_VERIFY, &op);
    if (rv != CKR_OK) return rv;
    rv = !pSignature && ulSignatureLen ? CKR_ARGUMENTS_BAD : verifyNow(*op, pSignature, ulSignatureLen);
    stEndOperation(op);
    return rv;
}

CK_RV CK_CALL_SPEC stFn_C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return initOperation(ST_OP_ENCRYPT, hSession, pMechanism, hKey, STF_C_EncryptInit);
}
CK_RV CK_CALL_SPEC stFn_C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                  CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    return singlePart(STF_C_Encrypt, ST_OP_ENCRYPT, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}
CK_RV CK_CALL_SPEC stFn_C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return initOperation(ST_OP_DECRYPT, hSession, pMechanism, hKey, STF_C_DecryptInit);
}
CK_RV CK_CALL_SPEC stFn_C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return singlePart(STF_C_Decrypt, ST_OP_DECRYPT, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV CK_CALL_SPEC stFn_C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return initOperation(ST_OP_DIGEST, hSession, pMechanism, CK_INVALID_HANDLE, STF_C_DigestInit);
}
CK_RV CK_CALL_SPEC stFn_C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                 CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return singlePart(STF_C_Digest, ST_OP_DIGEST, hSession, pData, ulDataLen, pDigest, pulDigestLen);
}
CK_RV CK_CALL_SPEC stFn_C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return update(STF_C_DigestUpdate, ST_OP_DIGEST, hSession, pPart, ulPartLen);
}
CK_RV CK_CALL_SPEC stFn_C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return finalPart(STF_C_DigestFinal, ST_OP_DIGEST, hSession, pDigest, pulDigestLen);
}

CK_RV CK_CALL_SPEC stFn_C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
    // Needs only a valid session, with no login; a length of 0 returns CKR_OK without calling the
    // library.
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_GenerateRandom, false, hSession, &s);
    if (rv != CKR_OK) return rv;
    if (!RandomData && ulRandomLen) return CKR_ARGUMENTS_BAD;
    if (ulRandomLen == 0) return CKR_OK;
    return stRandomBytes(RandomData, ulRandomLen) == ST_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---- key pairs -------------------------------------------------------------------

CK_RV CK_CALL_SPEC stFn_C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                          CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                          CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                          CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    // Takes both templates, refuses what could not be stored before generating, makes the key,
    // fills in the generated and default attributes, and adds both objects in one call. Private
    // material in every local copy is wiped.
    StCall call;
    StSession *s = nullptr;
    CK_RV rv = stEnterSession(&call, STF_C_GenerateKeyPair, true, hSession, &s);
    if (rv != CKR_OK) return rv;
    if (!pMechanism || (!pPublicKeyTemplate && ulPublicKeyAttributeCount) ||
        (!pPrivateKeyTemplate && ulPrivateKeyAttributeCount) || !phPublicKey || !phPrivateKey)
        return CKR_ARGUMENTS_BAD;
    MechInfo info;
    if (!findMech(pMechanism->mechanism, &info) || !(info.flags & CKF_GENERATE_KEY_PAIR)) return CKR_MECHANISM_INVALID;
    // Any mechanism that passes the check and is not RSA generation is CKM_EC_KEY_PAIR_GEN.
    bool rsa = pMechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
    CK_KEY_TYPE type = rsa ? CKK_RSA : CKK_EC;
    StObject pub, priv;
    rv = stTakeKeyTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKO_PUBLIC_KEY, type, &pub.attrs, true);
    if (rv == CKR_OK)
        rv = stTakeKeyTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKO_PRIVATE_KEY, type, &priv.attrs, false);
    if (rv != CKR_OK) return rv;
    // Objects that cannot be stored are refused before the work of making the key.
    bool pubToken = stAttrTrue(pub.attrs, CKA_TOKEN), privToken = stAttrTrue(priv.attrs, CKA_TOKEN);
    // Token objects need a read-write session; this is checked before the costly generation.
    if ((pubToken || privToken) && !s->rw) return CKR_SESSION_READ_ONLY;
    if (stM.slots[s->slot].login != (int)CKU_USER) return CKR_USER_NOT_LOGGED_IN;

    if (rsa) {
        CK_ULONG bits = 0;
        // RSA generation needs CKA_MODULUS_BITS in the public template.
        if (!attrUlong(pub.attrs, CKA_MODULUS_BITS, &bits)) return CKR_TEMPLATE_INCOMPLETE;
        // Bits must lie in the narrowed range: a 512-bit request gives CKR_KEY_SIZE_RANGE.
        if (bits < info.minBits || bits > info.maxBits) return CKR_KEY_SIZE_RANGE;
        StBytes e = attr(pub.attrs, CKA_PUBLIC_EXPONENT);
        // A template without CKA_PUBLIC_EXPONENT gets this default exponent.
        if (e.empty()) e = {0x01, 0x00, 0x01};
        StRsaKey k;
        int grc = stRsaGenerate((unsigned)bits, e, &k);
        // The DLL's library makes keys of 65537 in 64-bit steps only.
        if (grc == ST_CRYPTO_UNSUPPORTED) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (grc != ST_OK) return CKR_FUNCTION_FAILED;
        pub.attrs[CKA_MODULUS] = k.n;
        pub.attrs[CKA_PUBLIC_EXPONENT] = k.e;
        priv.attrs[CKA_MODULUS] = k.n;
        priv.attrs[CKA_PUBLIC_EXPONENT] = k.e;
        priv.attrs[CKA_PRIVATE_EXPONENT] = k.d;
        priv.attrs[CKA_PRIME_1] = k.p;
        priv.attrs[CKA_PRIME_2] = k.q;
        priv.attrs[CKA_EXPONENT_1] = k.dp;
        priv.attrs[CKA_EXPONENT_2] = k.dq;
        priv.attrs[CKA_COEFFICIENT] = k.qi;
        priv.attrs[CKA_MODULUS_BITS] = stUlongValue(bits);
        // The private parts of k are wiped once they have been copied into priv.attrs.
        for (StBytes *v : {&k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qi}) stWipe(v->data(), v->size());
        // stSetDefault leaves a value the template already gave.
        stSetDefault(&pub.attrs, CKA_ENCRYPT, stBoolValue(true));
        stSetDefault(&priv.attrs, CKA_DECRYPT, stBoolValue(true));
    } else {
        // The curve comes from the public template only; the private key gets a copy of it below.
        const StBytes &params = attr(pub.attrs, CKA_EC_PARAMS);
        if (params.empty()) return CKR_TEMPLATE_INCOMPLETE;
        int bits = curveBits(params);
        if (!bits || !stCryptoSupportsCurve(bits)) return CKR_CURVE_NOT_SUPPORTED;
        StEcKey k;
        if (stEcGenerate(bits, &k) != ST_OK) return CKR_FUNCTION_FAILED;
        pub.attrs[CKA_EC_POINT] = stWrapPoint(k.point);
        // The private half keeps its point: a library may need it to sign.
        pub.attrs[CKA_PUBLIC_KEY_INFO] = stEcPublicKeyInfo(params, k.point);
        // The private key carries the same public key info, so publicPointFor finds the point
        // without a search.
        priv.attrs[CKA_PUBLIC_KEY_INFO] = pub.attrs[CKA_PUBLIC_KEY_INFO];
        priv.attrs[CKA_EC_PARAMS] = params;
        priv.attrs[CKA_VALUE] = k.d;
        stWipe(k.d.data(), k.d.size());
    }
    CK_MECHANISM_TYPE genMech = pMechanism->mechanism;
    // Class, key type, CKA_LOCAL and CKA_KEY_GEN_MECHANISM overwrite the template; the other
    // attributes are defaults only.
    for (StObject *o : {&pub, &priv}) {
        bool isPriv = o == &priv;
        o->attrs[CKA_CLASS] = stUlongValue(isPriv ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
        o->attrs[CKA_KEY_TYPE] = stUlongValue(type);
        o->attrs[CKA_LOCAL] = stBoolValue(true);
        o->attrs[CKA_KEY_GEN_MECHANISM] = stUlongValue(genMech);
        stSetDefault(&o->attrs, CKA_TOKEN, stBoolValue(false));
        // By default the private key is private and the public key is not.
        stSetDefault(&o->attrs, CKA_PRIVATE, stBoolValue(isPriv));
        stSetDefault(&o->attrs, CKA_MODIFIABLE, stBoolValue(true));
        stSetDefault(&o->attrs, CKA_LABEL, StBytes());
        stSetDefault(&o->attrs, CKA_ID, StBytes());
        stSetDefault(&o->attrs, isPriv ? CKA_SIGN : CKA_VERIFY, stBoolValue(true));
    }
    // A key made here is sensitive and stays on the token unless the caller asks otherwise.
    stSetDefault(&priv.attrs, CKA_SENSITIVE, stBoolValue(true));
    stSetDefault(&priv.attrs, CKA_EXTRACTABLE, stBoolValue(false));
    // These two follow the final values: a template with CKA_EXTRACTABLE true gives
    // CKA_NEVER_EXTRACTABLE false.
    priv.attrs[CKA_ALWAYS_SENSITIVE] = stBoolValue(stAttrTrue(priv.attrs, CKA_SENSITIVE));
    priv.attrs[CKA_NEVER_EXTRACTABLE] = stBoolValue(!stAttrTrue(priv.attrs, CKA_EXTRACTABLE));

    // Both objects are added together; handles come back in vector order, public first.
    std::vector<StObject> objs = {pub, priv};
    std::vector<CK_OBJECT_HANDLE> handles;
    rv = stAddObjects(s, hSession, &objs, &handles);
    // The private attributes are wiped in both the local object and its copy in objs, whether or
    // not adding succeeded.
    stWipeAttrs(&priv.attrs);
    stWipeAttrs(&objs[1].attrs);
    if (rv != CKR_OK) return rv;
    *phPublicKey = handles[0];
    *phPrivateKey = handles[1];
    return CKR_OK;
}

// curveBits for other files: 0 means an unknown curve.
int stCurveBits(const StBytes &params) { return curveBits(params); }

StBytes stPublicPointFor(const StObject &key, const StSession &s) { return publicPointFor(key, s); }

// True when the mechanism is offered under this library and its narrowed flags include flag.
bool stMechanismOffered(CK_MECHANISM_TYPE type, CK_FLAGS flag) {
    MechInfo info;
    return findMech(type, &info) && (info.flags & flag);
}
