#include "bridge_mechanism.h"

#include <string.h>

#include "bridge_handles.h"
#include "bridge_convert.h"

// A structure is written as its fields, one letter each:
//   u  CK_ULONG (and CK_MECHANISM_TYPE, CK_RV-like codes)  4 bytes / 8 bytes
//   h  an object handle the caller gives                   4 / 8
//   o  an object handle the module writes                  4 / 8
//   p  a pointer to bytes (shared: one address space)       8 / 8
//   U  a pointer to a CK_ULONG the module writes            8 / 8
//   m  a pointer to a CK_MECHANISM                          8 / 8
//   S  a pointer to another structure (its layout: nested)  8 / 8
//   b  CK_BBOOL                                             1 / 1
//   aN a fixed array of N bytes                             N / N
// Windows packs to 1 byte; natively each field keeps its natural alignment
// and the structure is rounded to its largest one. An embedded structure
// (SSL3/WTLS random data) is written as its fields: its alignment is 8 and
// its size a multiple of 8 on both sides, so the offsets come out the same.
namespace {

struct Field {
    char kind;
    size_t size;  // on the Windows side
    size_t windowsOffset, nativeOffset;
};

struct Layout {
    Field fields[16];
    size_t count = 0, windowsSize = 0, nativeSize = 0;
};

size_t nativeSizeOf(char kind, size_t windowsSize) {
    switch (kind) {
    case 'u': case 'h': case 'o': return sizeof(CK_ULONG);
    case 'b': case 'a': return windowsSize;
    default: return sizeof(void *);
    }
}

bool parseLayout(const char *text, Layout *layout) {
    size_t w = 0, n = 0, align = 1;
    for (const char *c = text; *c != 0; ++c) {
        if (layout->count == 16)
            return false;
        Field &f = layout->fields[layout->count++];
        f.kind = *c;
        if (*c == 'a') {
            size_t bytes = 0;
            while (c[1] >= '0' && c[1] <= '9')
                bytes = bytes * 10 + (size_t)(*++c - '0');
            f.size = bytes;
        } else {
            f.size = (*c == 'u' || *c == 'h' || *c == 'o') ? sizeof(W_ULONG) : *c == 'b' ? 1 : sizeof(void *);
        }
        size_t nsize = nativeSizeOf(f.kind, f.size);
        size_t nalign = (f.kind == 'b' || f.kind == 'a') ? 1 : 8;
        if (nalign > align)
            align = nalign;
        n = (n + nalign - 1) / nalign * nalign;
        f.windowsOffset = w;
        f.nativeOffset = n;
        w += f.size;
        n += nsize;
    }
    layout->windowsSize = w;
    layout->nativeSize = (n + align - 1) / align * align;
    return true;
}

W_ULONG loadW(const unsigned char *p) {
    W_ULONG v;
    memcpy(&v, p, sizeof v);
    return v;
}
void storeW(unsigned char *p, W_ULONG v) { memcpy(p, &v, sizeof v); }
CK_ULONG loadN(const unsigned char *p) {
    CK_ULONG v;
    memcpy(&v, p, sizeof v);
    return v;
}
void storeN(unsigned char *p, CK_ULONG v) { memcpy(p, &v, sizeof v); }
void *loadP(const unsigned char *p) {
    void *v;
    memcpy(&v, p, sizeof v);
    return v;
}
void storeP(unsigned char *p, const void *v) { memcpy(p, &v, sizeof v); }

// The parameter structures (field lists) and the mechanisms that take them.
const char kUlong[] = "u", kHandle[] = "h";
const char kPss[] = "uuu", kOaep[] = "uuupu", kRsaAesWrap[] = "uS";
const char kEcdh1[] = "uupup", kEcdh2[] = "uupupuhup", kEcmqv[] = "uupupuhuph", kEcdhAesWrap[] = "uuup";
const char kKea[] = "buppup";
const char kRc2Cbc[] = "ua8", kRc2MacGeneral[] = "uu", kRc5[] = "uu", kRc5Cbc[] = "uupu", kRc5MacGeneral[] = "uuu";
const char kCbcData8[] = "a8pu", kCbcData16[] = "a16pu", kDerivationString[] = "pu";
const char kPbe[] = "ppupuu", kPbkd2[] = "upuuupupU", kPbkd2Len[] = "upuuupupu";
const char kCtr[] = "ua16", kGcm[] = "puupuu", kCcm[] = "upupuu";
const char kSsl3MasterKey[] = "pupup", kSsl3KeyMat[] = "uuubpupuS", kSsl3KeyMatOut[] = "oooopp";
const char kTlsPrf[] = "pupupU", kTls12MasterKey[] = "pupupu", kTls12KeyMat[] = "uuubpupuSu";
const char kTlsKdf[] = "upupupupu", kTlsMac[] = "uuu";
const char kWtlsMasterKey[] = "upupup", kWtlsPrf[] = "upupupU", kWtlsKeyMat[] = "uuuuubpupuS", kWtlsKeyMatOut[] = "oop";
const char kWrapSetOaep[] = "bpu", kCmsSig[] = "hmmppupu", kKip[] = "mhpu", kDsaParameterGen[] = "upuu";
const char kGostDerive[] = "upupu", kGostKeyWrap[] = "pupuh";
const char kSkipjackPrivateWrap[] = "upupuuupppp", kSkipjackRelayx[] = "upupupupupupup";
// Later mechanisms a native module of today may well offer.
const char kEddsa[] = "bup", kAeadNonce[] = "pupu", kHkdf[] = "bbuupuhpu";

struct StructureEntry {
    CK_MECHANISM_TYPE first, last;  // a range of mechanism numbers
    const char *fields;
    const char *nested;
};

const StructureEntry kStructures[] = {
    {0x009, 0x009, kOaep, nullptr},  // RSA_PKCS_OAEP
    {0x00D, 0x00E, kPss, nullptr},   // RSA_PKCS_PSS, SHA1_RSA_PKCS_PSS
    {0x043, 0x045, kPss, nullptr},   // SHA256/384/512_RSA_PKCS_PSS
    {0x047, 0x047, kPss, nullptr},   // SHA224_RSA_PKCS_PSS
    {0x031, 0x031, kEcdh1, nullptr},     // X9_42_DH_DERIVE (same fields as ECDH1)
    {0x032, 0x032, kEcdh2, nullptr},     // X9_42_DH_HYBRID_DERIVE
    {0x033, 0x033, kEcmqv, nullptr},     // X9_42_MQV_DERIVE
    {0x04A, 0x04A, kUlong, nullptr},     // SHA512_224_HMAC_GENERAL
    {0x04E, 0x04E, kUlong, nullptr},     // SHA512_256_HMAC_GENERAL
    {0x050, 0x050, kUlong, nullptr},     // SHA512_T (t)
    {0x052, 0x052, kUlong, nullptr},     // SHA512_T_HMAC_GENERAL
    {0x101, 0x101, kUlong, nullptr},     // RC2_ECB (effective bits)
    {0x102, 0x102, kRc2Cbc, nullptr},    // RC2_CBC
    {0x103, 0x103, kUlong, nullptr},     // RC2_MAC
    {0x104, 0x104, kRc2MacGeneral, nullptr},
    {0x105, 0x105, kRc2Cbc, nullptr},    // RC2_CBC_PAD
    {0x124, 0x124, kUlong, nullptr},     // DES_MAC_GENERAL
    {0x135, 0x135, kUlong, nullptr},     // DES3_MAC_GENERAL
    {0x137, 0x137, kUlong, nullptr},     // DES3_CMAC_GENERAL
    {0x144, 0x144, kUlong, nullptr},     // CDMF_MAC_GENERAL
    {0x202, 0x202, kUlong, nullptr},     // MD2_HMAC_GENERAL
    {0x212, 0x212, kUlong, nullptr},     // MD5_HMAC_GENERAL
    {0x222, 0x222, kUlong, nullptr},     // SHA_1_HMAC_GENERAL
    {0x232, 0x232, kUlong, nullptr},     // RIPEMD128_HMAC_GENERAL
    {0x242, 0x242, kUlong, nullptr},     // RIPEMD160_HMAC_GENERAL
    {0x252, 0x252, kUlong, nullptr},     // SHA256_HMAC_GENERAL
    {0x257, 0x257, kUlong, nullptr},     // SHA224_HMAC_GENERAL
    {0x262, 0x262, kUlong, nullptr},     // SHA384_HMAC_GENERAL
    {0x272, 0x272, kUlong, nullptr},     // SHA512_HMAC_GENERAL
    {0x304, 0x304, kUlong, nullptr},     // CAST_MAC_GENERAL
    {0x314, 0x314, kUlong, nullptr},     // CAST3_MAC_GENERAL
    {0x324, 0x324, kUlong, nullptr},     // CAST128_MAC_GENERAL
    {0x331, 0x331, kRc5, nullptr},       // RC5_ECB
    {0x332, 0x332, kRc5Cbc, nullptr},    // RC5_CBC
    {0x333, 0x333, kRc5, nullptr},       // RC5_MAC
    {0x334, 0x334, kRc5MacGeneral, nullptr},
    {0x335, 0x335, kRc5Cbc, nullptr},    // RC5_CBC_PAD
    {0x344, 0x344, kUlong, nullptr},     // IDEA_MAC_GENERAL
    {0x360, 0x360, kHandle, nullptr},    // CONCATENATE_BASE_AND_KEY
    {0x362, 0x364, kDerivationString, nullptr},  // CONCATENATE_BASE_AND_DATA, _DATA_AND_BASE, XOR_BASE_AND_DATA
    {0x365, 0x365, kUlong, nullptr},     // EXTRACT_KEY_FROM_KEY
    {0x371, 0x371, kSsl3MasterKey, nullptr},  // SSL3_MASTER_KEY_DERIVE
    {0x372, 0x372, kSsl3KeyMat, kSsl3KeyMatOut},
    {0x373, 0x373, kSsl3MasterKey, nullptr},  // SSL3_MASTER_KEY_DERIVE_DH
    {0x375, 0x375, kSsl3MasterKey, nullptr},  // TLS_MASTER_KEY_DERIVE
    {0x376, 0x376, kSsl3KeyMat, kSsl3KeyMatOut},
    {0x377, 0x377, kSsl3MasterKey, nullptr},  // TLS_MASTER_KEY_DERIVE_DH
    {0x378, 0x378, kTlsPrf, nullptr},    // TLS_PRF
    {0x380, 0x381, kUlong, nullptr},     // SSL3_MD5_MAC, SSL3_SHA1_MAC
    {0x3A0, 0x3AB, kPbe, nullptr},       // PBE_*
    {0x3C0, 0x3C0, kPbe, nullptr},       // PBA_SHA1_WITH_SHA1_HMAC
    {0x3D1, 0x3D2, kWtlsMasterKey, nullptr},
    {0x3D3, 0x3D3, kWtlsPrf, nullptr},
    {0x3D4, 0x3D5, kWtlsKeyMat, kWtlsKeyMatOut},
    {0x3D6, 0x3D7, kUlong, nullptr},     // TLS10_MAC_SERVER, _CLIENT
    {0x3D8, 0x3D8, kTlsMac, nullptr},    // TLS12_MAC
    {0x3D9, 0x3D9, kTlsKdf, nullptr},    // TLS12_KDF
    {0x3E0, 0x3E0, kTls12MasterKey, nullptr},
    {0x3E1, 0x3E1, kTls12KeyMat, kSsl3KeyMatOut},
    {0x3E2, 0x3E2, kTls12MasterKey, nullptr},
    {0x3E3, 0x3E3, kTls12KeyMat, kSsl3KeyMatOut},  // TLS12_KEY_SAFE_DERIVE
    {0x3E4, 0x3E4, kTlsMac, nullptr},    // TLS_MAC
    {0x3E5, 0x3E5, kTlsKdf, nullptr},    // TLS_KDF
    {0x401, 0x401, kWrapSetOaep, nullptr},
    {0x500, 0x500, kCmsSig, nullptr},
    {0x510, 0x512, kKip, nullptr},
    {0x554, 0x554, kUlong, nullptr},     // CAMELLIA_MAC_GENERAL
    {0x556, 0x556, kDerivationString, nullptr},
    {0x557, 0x557, kCbcData16, nullptr},
    {0x558, 0x558, kCtr, nullptr},       // CAMELLIA_CTR
    {0x564, 0x564, kUlong, nullptr},     // ARIA_MAC_GENERAL
    {0x566, 0x566, kDerivationString, nullptr},
    {0x567, 0x567, kCbcData16, nullptr},
    {0x654, 0x654, kUlong, nullptr},     // SEED_MAC_GENERAL
    {0x656, 0x656, kDerivationString, nullptr},
    {0x657, 0x657, kCbcData16, nullptr},
    {0x1009, 0x1009, kSkipjackPrivateWrap, nullptr},
    {0x100A, 0x100A, kSkipjackRelayx, nullptr},
    {0x1011, 0x1012, kKea, nullptr},     // KEA_KEY_DERIVE, KEA_DERIVE
    {0x1050, 0x1051, kEcdh1, nullptr},   // ECDH1_DERIVE, ECDH1_COFACTOR_DERIVE
    {0x1052, 0x1052, kEcmqv, nullptr},
    {0x1053, 0x1053, kEcdhAesWrap, nullptr},
    {0x1054, 0x1054, kRsaAesWrap, kOaep},
    {0x1084, 0x1084, kUlong, nullptr},   // AES_MAC_GENERAL
    {0x1086, 0x1086, kCtr, nullptr},     // AES_CTR
    {0x1087, 0x1087, kGcm, nullptr},     // AES_GCM
    {0x1088, 0x1088, kCcm, nullptr},     // AES_CCM
    {0x108B, 0x108B, kUlong, nullptr},   // AES_CMAC_GENERAL
    {0x1100, 0x1100, kDerivationString, nullptr},  // DES_ECB_ENCRYPT_DATA
    {0x1101, 0x1101, kCbcData8, nullptr},
    {0x1102, 0x1102, kDerivationString, nullptr},  // DES3_ECB_ENCRYPT_DATA
    {0x1103, 0x1103, kCbcData8, nullptr},
    {0x1104, 0x1104, kDerivationString, nullptr},  // AES_ECB_ENCRYPT_DATA
    {0x1105, 0x1105, kCbcData16, nullptr},
    {0x1203, 0x1203, kGostKeyWrap, nullptr},
    {0x1204, 0x1204, kGostDerive, nullptr},
    {0x2003, 0x2004, kDsaParameterGen, nullptr},  // DSA_PROBABLISTIC/SHAWE_TAYLOR_PARAMETER_GEN
    {0x1057, 0x1057, kEddsa, nullptr},            // EDDSA (prehash flag, context)
    {0x4021, 0x4021, kAeadNonce, nullptr},        // CHACHA20_POLY1305
    {0x402A, 0x402B, kHkdf, nullptr},             // HKDF_DERIVE, HKDF_DATA
};

// The password length of PKCS #5 PBKDF2 is a pointer in the first form of the
// structure and a value in the second: the size tells them apart.
const StructureEntry kPbkd2Forms[] = {{0x3B0, 0x3B0, kPbkd2, nullptr}, {0x3B0, 0x3B0, kPbkd2Len, nullptr}};

// Mechanisms whose parameter is plain bytes: IVs, nonces, a public value, an
// encoded version or OID. Nothing in them depends on the caller's width.
const CK_MECHANISM_TYPE kByteRanges[][2] = {
    {0x021, 0x021},  // DH_PKCS_DERIVE (the other party's public value)
    {0x122, 0x122}, {0x125, 0x125},  // DES_CBC, DES_CBC_PAD
    {0x133, 0x133}, {0x136, 0x136},  // DES3_CBC, DES3_CBC_PAD
    {0x142, 0x142}, {0x145, 0x145},  // CDMF_CBC, _PAD
    {0x150, 0x153},                  // DES_OFB64 ... DES_CFB8
    {0x302, 0x302}, {0x305, 0x305}, {0x312, 0x312}, {0x315, 0x315},  // CAST, CAST3 CBC
    {0x322, 0x322}, {0x325, 0x325},  // CAST128 CBC
    {0x342, 0x342}, {0x345, 0x345},  // IDEA CBC
    {0x370, 0x370}, {0x374, 0x374},  // SSL3/TLS_PRE_MASTER_KEY_GEN (a CK_VERSION)
    {0x3D0, 0x3D0},                  // WTLS_PRE_MASTER_KEY_GEN
    {0x552, 0x552}, {0x555, 0x555}, {0x562, 0x562}, {0x565, 0x565},  // CAMELLIA, ARIA CBC
    {0x652, 0x652}, {0x655, 0x655},  // SEED CBC
    {0x1001, 0x1007},                // SKIPJACK modes
    {0x1030, 0x1036},                // BATON modes
    {0x1060, 0x1065},                // JUNIPER modes
    {0x1082, 0x1082}, {0x1085, 0x1085}, {0x1089, 0x1089}, {0x108E, 0x108E},  // AES CBC, CBC_PAD, CTS, GMAC
    {0x1091, 0x1091}, {0x1093, 0x1095},  // BLOWFISH, TWOFISH CBC
    {0x1202, 0x1202}, {0x1210, 0x1211},  // GOSTR3410_WITH_GOSTR3411, GOSTR3411 (OIDs)
    {0x1222, 0x1224},                // GOST28147, _MAC, _KEY_WRAP
    {0x2104, 0x210A},                // AES_OFB, CFB*, KEY_WRAP, KEY_WRAP_PAD
};

const StructureEntry *structureFor(CK_MECHANISM_TYPE type, W_ULONG length) {
    if (type == 0x3B0) {
        for (const StructureEntry &form : kPbkd2Forms) {
            Layout layout;
            if (parseLayout(form.fields, &layout) && layout.windowsSize == length)
                return &form;
        }
        return &kPbkd2Forms[0];
    }
    for (const StructureEntry &entry : kStructures)
        if (type >= entry.first && type <= entry.last)
            return &entry;
    return nullptr;
}

CK_RV structureIn(const char *fields, const char *nested, unsigned char *caller, W_ULONG length,
                  NativeMechanism *storage, void **native, CK_ULONG *nativeLength, int depth);

// One pointer field that leads somewhere the bridge must translate too.
CK_RV pointerIn(char kind, const char *nested, unsigned char *callerField, NativeMechanism *storage, void **out,
                int depth) {
    void *target = loadP(callerField);
    *out = nullptr;
    if (target == nullptr)
        return CKR_OK;
    if (kind == 'U') {
        storage->ulongs.push_back(UlongRoom{(unsigned char *)target, loadW((unsigned char *)target), 0});
        UlongRoom &room = storage->ulongs.back();
        room.value = widenUlong(room.given);
        *out = &room.value;
        return CKR_OK;
    }
    if (kind == 'm') {
        storage->inner.emplace_back();
        NativeMechanism &inner = storage->inner.back();
        inner.session = storage->session;
        CK_MECHANISM *mechanism = nullptr;
        CK_RV rv = depth < 2 ? mechanismIn((const W_MECHANISM *)target, storage->session, &inner, &mechanism)
                             : (CK_RV)CKR_MECHANISM_PARAM_INVALID;
        *out = mechanism;
        return rv;
    }
    Layout layout;
    if (nested == nullptr || !parseLayout(nested, &layout))
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG ignored;
    return structureIn(nested, nullptr, (unsigned char *)target, (W_ULONG)layout.windowsSize, storage, out, &ignored,
                       depth + 1);
}

CK_RV structureIn(const char *fields, const char *nested, unsigned char *caller, W_ULONG length,
                  NativeMechanism *storage, void **native, CK_ULONG *nativeLength, int depth) {
    Layout layout;
    if (!parseLayout(fields, &layout) || layout.windowsSize != length)
        return CKR_MECHANISM_PARAM_INVALID;
    storage->params.emplace_back();
    ParamRoom &room = storage->params.back();
    room.fields = fields;
    room.nested = nested;
    room.caller = caller;
    room.in.assign(caller, caller + length);
    room.out.assign(layout.nativeSize, 0);
    for (size_t i = 0; i < layout.count; ++i) {
        const Field &f = layout.fields[i];
        const unsigned char *from = room.in.data() + f.windowsOffset;
        unsigned char *to = room.out.data() + f.nativeOffset;
        switch (f.kind) {
        case 'u': storeN(to, widenUlong(loadW(from))); break;
        case 'h': storeN(to, nativeObjectIn(storage->session, loadW(from))); break;
        case 'o': storeN(to, CK_INVALID_HANDLE); break;
        case 'p': memcpy(to, from, sizeof(void *)); break;
        case 'b': case 'a': memcpy(to, from, f.size); break;
        default: {  // U, m, S
            void *target;
            CK_RV rv = pointerIn(f.kind, nested, room.caller + f.windowsOffset, storage, &target, depth);
            if (rv != CKR_OK)
                return rv;
            storeP(to, target);
        }
        }
    }
    *native = room.out.data();
    *nativeLength = layout.nativeSize;
    return CKR_OK;
}

}  // namespace

ParameterKind parameterKind(CK_MECHANISM_TYPE type) {
    if (structureFor(type, 0) != nullptr)
        return PARAM_STRUCTURE;
    for (const auto &range : kByteRanges)
        if (type >= range[0] && type <= range[1])
            return PARAM_BYTES;
    return PARAM_UNKNOWN;
}

CK_RV mechanismIn(const W_MECHANISM *in, W_ULONG session, NativeMechanism *storage, CK_MECHANISM **out) {
    storage->session = session;
    if (in == nullptr) {
        *out = nullptr;
        return CKR_OK;
    }
    W_MECHANISM caller;
    memcpy(&caller, in, sizeof caller);
    CK_MECHANISM &native = storage->mechanism;
    native.mechanism = widenUlong(caller.mechanism);
    native.pParameter = caller.pParameter;
    native.ulParameterLen = caller.ulParameterLen;
    *out = &native;
    // Without a parameter there is nothing to translate: the module judges it.
    if (caller.pParameter == nullptr || caller.ulParameterLen == 0)
        return CKR_OK;
    const StructureEntry *entry = structureFor(native.mechanism, caller.ulParameterLen);
    if (entry == nullptr)
        return parameterKind(native.mechanism) == PARAM_BYTES ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    return structureIn(entry->fields, entry->nested, (unsigned char *)caller.pParameter, caller.ulParameterLen,
                       storage, &native.pParameter, &native.ulParameterLen, 0);
}

void mechanismBack(NativeMechanism *storage) {
    for (NativeMechanism &inner : storage->inner)
        mechanismBack(&inner);
    for (UlongRoom &room : storage->ulongs) {
        W_ULONG narrow;
        if (room.value != widenUlong(room.given) && narrowUlong(room.value, &narrow))
            storeW(room.caller, narrow);
    }
    for (ParamRoom &room : storage->params) {
        Layout layout;
        parseLayout(room.fields, &layout);
        for (size_t i = 0; i < layout.count; ++i) {
            const Field &f = layout.fields[i];
            const unsigned char *native = room.out.data() + f.nativeOffset;
            unsigned char *caller = room.caller + f.windowsOffset;
            // Only what changed is written: a caller's structure may be constant.
            if (f.kind == 'u') {
                CK_ULONG value = loadN(native);
                W_ULONG narrow;
                if (value != widenUlong(loadW(room.in.data() + f.windowsOffset)))
                    storeW(caller, narrowUlong(value, &narrow) ? narrow : W_UNAVAILABLE_INFORMATION);
            } else if (f.kind == 'o') {
                if (loadN(native) != CK_INVALID_HANDLE)
                    storeW(caller, objectLearned(storage->session, loadN(native)));
            } else if (f.kind == 'b' || f.kind == 'a') {
                if (memcmp(native, room.in.data() + f.windowsOffset, f.size) != 0)
                    memcpy(caller, native, f.size);
            }
        }
    }
}
