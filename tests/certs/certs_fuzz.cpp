// libFuzzer target: arbitrary bytes as a certificate (every attribute the
// import derives, and the template) and as a key blob (the conversion and
// both templates). Run briefly by the test command.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "cert_rules.h"
#include "rsa_key_objects.h"

static volatile unsigned char sink;

static void touch(const CK_ATTRIBUTE *templ, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const unsigned char *p = (const unsigned char *)templ[i].pValue;
        for (CK_ULONG k = 0; p != nullptr && k < templ[i].ulValueLen; ++k)
            sink = p[k];
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    CertificateObject object;
    if (deriveCertificateObject(data, size, &object) == CERT_IMPORTED) {
        CK_ATTRIBUTE templ[CERT_TEMPLATE_MAX];
        touch(templ, buildCertificateTemplate(object, templ));
    }
    CertificateFields fields;
    if (parseCertificate(data, size, &fields) == 0) {
        const unsigned char *modulus;
        size_t length;
        if (rsaModulus(fields, &modulus, &length) && length > 0)
            sink = modulus[length - 1];
    }

    std::vector<unsigned char> blob(data, data + size);
    RsaKeyParts parts;
    if (convertRsaKeyBlob(blob.data(), blob.size(), &parts)) {
        KeyObjectNames names = {data, size > 4 ? 4u : size, data, size, nullptr, 0};
        CK_ATTRIBUTE publicTemplate[RSA_PUBLIC_TEMPLATE_MAX];
        touch(publicTemplate, buildRsaPublicTemplate(parts, names, publicTemplate));
        CK_ATTRIBUTE privateTemplate[RSA_PRIVATE_TEMPLATE_MAX];
        touch(privateTemplate, buildRsaPrivateTemplate(parts, names, size % 2 == 0, privateTemplate));
    }
    return 0;
}
