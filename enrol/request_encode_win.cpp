// The request's and the certificate's DER. CryptoAPI's own encoders make the
// subject name, the public key, the extensions and the request's info; the
// certificate's TBSCertificate, its validity, the signature algorithms and the
// signed wrappers are put together by the portable request_x509 (a platform
// encoder writes UTCTime for 2050 and leaves out RSA's NULL parameters).
// Here the token's big-endian numbers are turned around (CryptoAPI keeps
// integers least significant byte first), and, where CryptoAPI has no request
// encoder, one tag byte is set (requestFromPieces).
#include <windows.h>

#include <string.h>
#include <wincrypt.h>

#include "request_token.h"

namespace {

// Encodes one structure into *out; false when CryptoAPI refuses it.
bool encode(LPCSTR structType, const void *info, Bytes *out, DWORD flags = 0) {
    out->clear();
    BYTE *encoded = nullptr;
    DWORD length = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, structType, info, flags | CRYPT_ENCODE_ALLOC_FLAG, nullptr, &encoded,
                             &length))
        return false;
    out->assign(encoded, encoded + length);
    LocalFree(encoded);
    return true;
}

Bytes reversed(const unsigned char *data, size_t length) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = data[length - 1 - i];
    return out;
}

// A big-endian number without its leading zero octets.
Bytes withoutLeadingZeros(const Bytes &number) {
    size_t first = 0;
    while (first + 1 < number.size() && number[first] == 0)
        ++first;
    return Bytes(number.begin() + (long)first, number.end());
}

const char kRsaEncryption[] = "1.2.840.113549.1.1.1";
const char kEcPublicKey[] = "1.2.840.10045.2.1";
const unsigned char kDerNull[] = {0x05, 0x00};

// The SubjectPublicKeyInfo's pieces; the structure points into *storage.
bool publicKeyInfo(const RequestKey &key, Bytes *storage, CERT_PUBLIC_KEY_INFO *info) {
    memset(info, 0, sizeof *info);
    if (key.keyType == CKK_EC) {
        if (key.ecParams.empty() || key.ecPoint.empty())
            return false;
        *storage = key.ecPoint;
        info->Algorithm.pszObjId = (LPSTR)kEcPublicKey;
        info->Algorithm.Parameters.cbData = (DWORD)key.ecParams.size();
        info->Algorithm.Parameters.pbData = (BYTE *)key.ecParams.data();
    } else {
        Bytes modulus = withoutLeadingZeros(key.modulus);
        Bytes exponent = withoutLeadingZeros(key.exponent);
        if (modulus.empty() || modulus.size() > 2048 || exponent.empty() || exponent.size() > 4)
            return false;
        // RSA_CSP_PUBLICKEYBLOB: the key blob's header, then the modulus least
        // significant byte first.
        Bytes blob(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY), 0);
        BLOBHEADER *header = (BLOBHEADER *)blob.data();
        header->bType = PUBLICKEYBLOB;
        header->bVersion = CUR_BLOB_VERSION;
        header->aiKeyAlg = CALG_RSA_KEYX;
        RSAPUBKEY *rsa = (RSAPUBKEY *)(blob.data() + sizeof(BLOBHEADER));
        rsa->magic = 0x31415352; // "RSA1"
        rsa->bitlen = (DWORD)modulus.size() * 8;
        DWORD e = 0;
        for (unsigned char octet : exponent)
            e = (e << 8) | octet;
        rsa->pubexp = e;
        Bytes little = reversed(modulus.data(), modulus.size());
        blob.insert(blob.end(), little.begin(), little.end());
        if (!encode(RSA_CSP_PUBLICKEYBLOB, blob.data(), storage))
            return false;
        info->Algorithm.pszObjId = (LPSTR)kRsaEncryption;
        info->Algorithm.Parameters.cbData = sizeof kDerNull;
        info->Algorithm.Parameters.pbData = (BYTE *)kDerNull;
    }
    info->PublicKey.cbData = (DWORD)storage->size();
    info->PublicKey.pbData = storage->data();
    info->PublicKey.cUnusedBits = 0;
    return true;
}

// The subjectAltName extension's value (GeneralNames).
bool encodeAltNames(const std::vector<SubjectAltName> &names, Bytes *value) {
    CERT_ALT_NAME_ENTRY entries[REQUEST_SAN_MAX + 1];
    if (names.empty() || names.size() > REQUEST_SAN_MAX + 1)
        return false;
    for (size_t i = 0; i < names.size(); ++i) {
        memset(&entries[i], 0, sizeof entries[i]);
        if (names[i].kind == SAN_EMAIL) {
            entries[i].dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
            entries[i].pwszRfc822Name = (LPWSTR)names[i].value.c_str();
        } else if (names[i].kind == SAN_IP_ADDRESS) {
            entries[i].dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
            entries[i].IPAddress.cbData = (DWORD)names[i].address.size();
            entries[i].IPAddress.pbData = (BYTE *)names[i].address.data();
        } else {
            entries[i].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
            entries[i].pwszDNSName = (LPWSTR)names[i].value.c_str();
        }
    }
    CERT_ALT_NAME_INFO info = {(DWORD)names.size(), entries};
    return encode(X509_ALTERNATE_NAME, &info, value);
}

enum { EXTENSIONS_MAX = 4 };

// The extensions of a self-signed certificate (or, with `forRequest`, the
// ones a request asks for: the alternative names). Values go to storage[].
DWORD buildExtensions(const RequestContent &content, const RequestKey &key, bool forRequest,
                      Bytes storage[EXTENSIONS_MAX], CERT_EXTENSION extensions[EXTENSIONS_MAX], bool *ok) {
    DWORD count = 0;
    *ok = true;
    auto add = [&](LPCSTR oid, BOOL critical, bool encoded) {
        if (!encoded) {
            *ok = false;
            return;
        }
        extensions[count].pszObjId = (LPSTR)oid;
        extensions[count].fCritical = critical;
        extensions[count].Value.cbData = (DWORD)storage[count].size();
        extensions[count].Value.pbData = storage[count].data();
        ++count;
    };
    if (!forRequest) {
        // An end-entity certificate that signs nothing but its own data: no CA,
        // for signatures (and key transport with RSA).
        CERT_BASIC_CONSTRAINTS2_INFO constraints = {FALSE, FALSE, 0};
        add(szOID_BASIC_CONSTRAINTS2, TRUE, encode(X509_BASIC_CONSTRAINTS2, &constraints, &storage[count]));
        BYTE usage = key.keyType == CKK_RSA ? (BYTE)(CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE)
                                            : (BYTE)CERT_DIGITAL_SIGNATURE_KEY_USAGE;
        CRYPT_BIT_BLOB usageBits = {1, &usage, key.keyType == CKK_RSA ? 5u : 7u};
        add(szOID_KEY_USAGE, TRUE, encode(X509_KEY_USAGE, &usageBits, &storage[count]));
        if (!key.id.empty()) {
            CRYPT_DATA_BLOB id = {(DWORD)key.id.size(), (BYTE *)key.id.data()};
            add(szOID_SUBJECT_KEY_IDENTIFIER, FALSE, encode(X509_OCTET_STRING, &id, &storage[count]));
        }
    }
    // The subject's e-mail address is among the alternative names too (RFC 5280 4.1.2.6).
    std::vector<SubjectAltName> names = altNamesWithSubjectEmail(content.altNames, content.subject[SUBJECT_EMAIL]);
    if (!names.empty())
        add(szOID_SUBJECT_ALT_NAME2, FALSE, encodeAltNames(names, &storage[count]));
    return count;
}

// CertificationRequestInfo from its pieces, each made by its own encoder, for
// a CryptoAPI without the request encoder (Wine's): version, subject, key,
// and the attributes, whose SET OF takes the request's [0] tag in its place.
bool requestFromPieces(const CERT_REQUEST_INFO &info, Bytes *toBeSigned) {
    Bytes version, key, attributes;
    int zero = 0;
    CRYPT_ATTRIBUTES all = {info.cAttribute, info.rgAttribute};
    if (!encode(X509_INTEGER, &zero, &version) ||
        !encode(X509_PUBLIC_KEY_INFO, &info.SubjectPublicKeyInfo, &key) ||
        !encode(PKCS_ATTRIBUTES, &all, &attributes) || attributes.empty() || attributes[0] != 0x31)
        return false;
    attributes[0] = 0xA0; // [0] IMPLICIT, constructed
    CRYPT_DER_BLOB pieces[4] = {
        {(DWORD)version.size(), version.data()},
        {info.Subject.cbData, info.Subject.pbData},
        {(DWORD)key.size(), key.data()},
        {(DWORD)attributes.size(), attributes.data()},
    };
    CRYPT_SEQUENCE_OF_ANY sequence = {4, pieces};
    return encode(X509_SEQUENCE_OF_ANY, &sequence, toBeSigned);
}

} // namespace

bool encodeSubjectName(const RequestContent &content, Bytes *name) {
    // The usual order from the widest to the narrowest, the e-mail address last.
    static const struct {
        SubjectField field;
        LPCSTR oid;
        DWORD valueType;
    } kOrder[SUBJECT_FIELD_COUNT] = {
        {SUBJECT_COUNTRY, szOID_COUNTRY_NAME, CERT_RDN_PRINTABLE_STRING},
        {SUBJECT_STATE, szOID_STATE_OR_PROVINCE_NAME, CERT_RDN_UTF8_STRING},
        {SUBJECT_LOCALITY, szOID_LOCALITY_NAME, CERT_RDN_UTF8_STRING},
        {SUBJECT_ORGANISATION, szOID_ORGANIZATION_NAME, CERT_RDN_UTF8_STRING},
        {SUBJECT_ORGANISATIONAL_UNIT, szOID_ORGANIZATIONAL_UNIT_NAME, CERT_RDN_UTF8_STRING},
        {SUBJECT_COMMON_NAME, szOID_COMMON_NAME, CERT_RDN_UTF8_STRING},
        {SUBJECT_EMAIL, szOID_RSA_emailAddr, CERT_RDN_IA5_STRING},
    };
    CERT_RDN_ATTR attributes[SUBJECT_FIELD_COUNT];
    CERT_RDN rdns[SUBJECT_FIELD_COUNT];
    DWORD count = 0;
    for (const auto &entry : kOrder) {
        const std::wstring &value = content.subject[entry.field];
        if (value.empty())
            continue;
        attributes[count].pszObjId = (LPSTR)entry.oid;
        attributes[count].dwValueType = entry.valueType;
        // X509_UNICODE_NAME takes the values as wide strings and converts them.
        attributes[count].Value.cbData = (DWORD)(value.size() * sizeof(wchar_t));
        attributes[count].Value.pbData = (BYTE *)value.c_str();
        rdns[count].cRDNAttr = 1;
        rdns[count].rgRDNAttr = &attributes[count];
        ++count;
    }
    CERT_NAME_INFO info = {count, rdns};
    return count > 0 && encode(X509_UNICODE_NAME, &info, name);
}

bool encodeRequestToBeSigned(const RequestContent &content, const RequestKey &key, Bytes *toBeSigned) {
    Bytes subject, keyStorage, extensionsValue;
    CERT_REQUEST_INFO info;
    memset(&info, 0, sizeof info);
    if (!encodeSubjectName(content, &subject) || !publicKeyInfo(key, &keyStorage, &info.SubjectPublicKeyInfo))
        return false;
    info.dwVersion = CERT_REQUEST_V1;
    info.Subject.cbData = (DWORD)subject.size();
    info.Subject.pbData = subject.data();

    Bytes storage[EXTENSIONS_MAX];
    CERT_EXTENSION extensions[EXTENSIONS_MAX];
    bool ok = true;
    DWORD count = buildExtensions(content, key, true, storage, extensions, &ok);
    if (!ok)
        return false;
    CRYPT_ATTR_BLOB value = {0, nullptr};
    CRYPT_ATTRIBUTE attribute = {(LPSTR)szOID_RSA_certExtensions, 1, &value};
    if (count > 0) {
        // The names the request asks for travel as an extensionRequest.
        CERT_EXTENSIONS all = {count, extensions};
        if (!encode(X509_EXTENSIONS, &all, &extensionsValue))
            return false;
        value.cbData = (DWORD)extensionsValue.size();
        value.pbData = extensionsValue.data();
        info.cAttribute = 1;
        info.rgAttribute = &attribute;
    }
    if (encode(X509_CERT_REQUEST_TO_BE_SIGNED, &info, toBeSigned))
        return true;
    return requestFromPieces(info, toBeSigned);
}

bool encodeCertificateToBeSigned(const RequestContent &content, const RequestKey &key, const Bytes &serial,
                                 int64_t now, Bytes *toBeSigned) {
    toBeSigned->clear();
    Bytes name, keyStorage, keyInfo, extensionsValue;
    CERT_PUBLIC_KEY_INFO publicKey;
    if (serial.empty() || content.days < 1 || !encodeSubjectName(content, &name) ||
        !publicKeyInfo(key, &keyStorage, &publicKey) || !encode(X509_PUBLIC_KEY_INFO, &publicKey, &keyInfo))
        return false;
    Bytes storage[EXTENSIONS_MAX];
    CERT_EXTENSION extensions[EXTENSIONS_MAX];
    bool ok = true;
    DWORD count = buildExtensions(content, key, false, storage, extensions, &ok);
    CERT_EXTENSIONS all = {count, extensions};
    if (!ok || (count > 0 && !encode(X509_EXTENSIONS, &all, &extensionsValue)))
        return false;
    // Valid from a few minutes before now (clocks differ) until the days
    // asked for have passed from now.
    Bytes validity = x509Validity(now - REQUEST_NOT_BEFORE_SLACK_SECONDS, now + (int64_t)content.days * 86400);
    // Self-signed: the issuer is the subject.
    *toBeSigned = certificateToBeSigned(serial, signatureAlgorithm(key.keyType, hashForKey(key.keyType, key.curve)),
                                        name, validity, name, keyInfo, extensionsValue);
    return true;
}

bool encodeSignedContent(const Bytes &toBeSigned, const RequestKey &key, const Bytes &signature, Bytes *signedDer) {
    if (toBeSigned.empty() || signature.empty())
        return false;
    *signedDer = signedWrapper(toBeSigned, signatureAlgorithm(key.keyType, hashForKey(key.keyType, key.curve)),
                               signature);
    return true;
}

bool encodeEcdsaSignature(const Bytes &raw, Bytes *der) {
    if (raw.empty() || raw.size() % 2 != 0)
        return false;
    size_t half = raw.size() / 2;
    Bytes r = reversed(raw.data(), half), s = reversed(raw.data() + half, half);
    CERT_ECC_SIGNATURE signature;
    signature.r.cbData = (DWORD)half;
    signature.r.pbData = r.data();
    signature.s.cbData = (DWORD)half;
    signature.s.pbData = s.data();
    if (encode(X509_ECC_SIGNATURE, &signature, der))
        return true;
    // A CryptoAPI without this encoder (older Wine): the portable form.
    return ecdsaSignatureDer(raw.data(), raw.size(), der);
}

bool requestDigest(RequestHash hash, const unsigned char *data, size_t length, Bytes *digest) {
    digest->assign(requestHashBytes(hash), 0);
    ALG_ID algorithm = hash == REQUEST_SHA512 ? CALG_SHA_512 : hash == REQUEST_SHA384 ? CALG_SHA_384 : CALG_SHA_256;
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return false;
    HCRYPTHASH hashObject = 0;
    DWORD size = (DWORD)digest->size();
    bool ok = CryptCreateHash(provider, algorithm, 0, 0, &hashObject) &&
              CryptHashData(hashObject, data, (DWORD)length, 0) &&
              CryptGetHashParam(hashObject, HP_HASHVAL, digest->data(), &size, 0) && size == digest->size();
    if (hashObject != 0)
        CryptDestroyHash(hashObject);
    CryptReleaseContext(provider, 0);
    return ok;
}

bool randomBytes(unsigned char *out, size_t length) {
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return false;
    bool ok = CryptGenRandom(provider, (DWORD)length, out) != FALSE;
    CryptReleaseContext(provider, 0);
    return ok;
}
