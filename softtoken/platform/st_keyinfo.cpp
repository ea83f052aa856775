// Encodings of EC public keys: the point as CKA_EC_POINT holds it and the
// SubjectPublicKeyInfo of CKA_PUBLIC_KEY_INFO.
#include "platform/st_keyinfo.h"

// CKA_EC_POINT is a DER OCTET STRING around 04 || X || Y; a bare point is taken too.
StBytes stUnwrapPoint(const StBytes &v) {
    if (v.size() > 2 && v[0] == 0x04) {
        size_t len = v[1], head = 2;
        if (v[1] == 0x81 && v.size() > 3) len = v[2], head = 3;
        else if (v[1] == 0x82 && v.size() > 4) len = (size_t)v[2] << 8 | v[3], head = 4;
        if (v[1] < 0x80 || v[1] == 0x81 || v[1] == 0x82)
            if (head + len == v.size() && len > 0 && v[head] == 0x04) return StBytes(v.begin() + (long)head, v.end());
    }
    return v;
}

StBytes stWrapPoint(const StBytes &p) {
    StBytes out{0x04};
    if (p.size() < 0x80) out.push_back((uint8_t)p.size());
    else {
        out.push_back(0x81);
        out.push_back((uint8_t)p.size());
    }
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The DER length of `n` content bytes.
static void derLength(StBytes *out, size_t n) {
    if (n >= 0x100) out->push_back(0x82), out->push_back((uint8_t)(n >> 8));
    else if (n >= 0x80) out->push_back(0x81);
    out->push_back((uint8_t)n);
}

// SubjectPublicKeyInfo of an EC key: id-ecPublicKey, the curve, the point.
StBytes stEcPublicKeyInfo(const StBytes &curveOid, const StBytes &point) {
    static const uint8_t kEcPublicKey[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    StBytes alg{0x30}, bits{0x03}, out{0x30};
    derLength(&alg, sizeof kEcPublicKey + curveOid.size());
    alg.insert(alg.end(), kEcPublicKey, kEcPublicKey + sizeof kEcPublicKey);
    alg.insert(alg.end(), curveOid.begin(), curveOid.end());
    derLength(&bits, point.size() + 1);
    bits.push_back(0x00);
    bits.insert(bits.end(), point.begin(), point.end());
    derLength(&out, alg.size() + bits.size());
    out.insert(out.end(), alg.begin(), alg.end());
    out.insert(out.end(), bits.begin(), bits.end());
    return out;
}

// The point in an EC SubjectPublicKeyInfo made by stEcPublicKeyInfo (or any
// other DER encoder): the BIT STRING that ends it. Empty when it is not one.
StBytes stPointOfPublicKeyInfo(const StBytes &spki) {
    // Reads one DER header at `at`: tag and content length.
    auto header = [&spki](size_t at, uint8_t tag, size_t *start, size_t *len) {
        if (at + 2 > spki.size() || spki[at] != tag) return false;
        size_t n = spki[at + 1], head = 2;
        if (n == 0x81 || n == 0x82) {
            size_t bytes = n - 0x80;
            if (at + 2 + bytes > spki.size()) return false;
            n = 0;
            for (size_t i = 0; i < bytes; ++i) n = n << 8 | spki[at + 2 + i];
            head += bytes;
        } else if (n >= 0x80) {
            return false;
        }
        *start = at + head;
        *len = n;
        return *start + n <= spki.size();
    };
    size_t outer, outerLen, alg, algLen, bits, bitsLen;
    if (!header(0, 0x30, &outer, &outerLen) || outer + outerLen != spki.size() ||
        !header(outer, 0x30, &alg, &algLen) || !header(alg + algLen, 0x03, &bits, &bitsLen) ||
        bits + bitsLen != spki.size() || bitsLen < 2 || spki[bits] != 0x00)
        return StBytes();
    return StBytes(spki.begin() + (std::ptrdiff_t)bits + 1, spki.end());
}
