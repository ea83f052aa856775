// Certificate import benchmark: 200 certificate files imported one after
// another through importCertificate, in-process under Wine with the real
// CryptoAPI and the software token. Prints the time per certificate (mean,
// median, slowest), the module calls per certificate (one C_CreateObject is
// the whole conversation with the token) and the time the UI thread is
// blocked per import (the import runs on it synchronously and pumps nothing,
// so that is the call's own duration).
//
// Usage: cert_import_bench.exe [COUNT]   (default 200)
// Quenvar11.dll and softtoken-ctl.exe must sit beside the executable.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_state.h"
#include "bench_window.h"
#include "cert_import.h"
#include "der_builder.h"
#include "harness.h"
#include "slot_watcher.h"
#include "startup.h"
#include "token_module.h"

namespace {

int fail(const char *what) {
    fprintf(stderr, "cert_import_bench: %s\n", what);
    return 1;
}

// A certificate of usual size: a 2048-bit RSA key's bits, a subject of three
// attributes, a subjectKeyIdentifier. The signature is not checked on import.
Der makeCertificate(int index) {
    CertSpec spec;
    spec.serialContent = {0x01, (unsigned char)(index >> 8), (unsigned char)index};
    spec.subject = seq({set({attr(kCountry, 0x13, bytesOf("DE"))}), set({attr(kOrganization, 0x0C, bytesOf("Bench"))}),
                        set({attr(kCommonName, 0x0C, bytesOf("bench certificate " + std::to_string(index)))})});
    Der modulus(257, 0x5A);
    modulus[0] = 0x00;
    modulus[1] = 0xC3;
    modulus[2] = (unsigned char)index;
    spec.keyBits = seq({tlv(0x02, modulus), tlv(0x02, {0x01, 0x00, 0x01})});
    Der ski(20, (unsigned char)index);
    spec.extensions = {extension(kSubjectKeyIdentifier, tlv(0x04, ski))};
    Der cert = buildCertificate(spec);
    // A signature of the size a 2048-bit key makes.
    Der signature(257, 0x77);
    signature[0] = 0;
    Der body(cert.begin() + 4, cert.end() - 5); // tbs and algorithm without the short signature
    return seq({body, tlv(0x03, signature)});
}

bool writeFile(const std::wstring &path, const Der &bytes) {
    FILE *f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
std::string pem(const Der &der) {
    std::string body;
    for (size_t i = 0; i < der.size(); i += 3) {
        unsigned v = der[i] << 16 | (i + 1 < der.size() ? der[i + 1] << 8 : 0) | (i + 2 < der.size() ? der[i + 2] : 0);
        body += kBase64[v >> 18 & 63];
        body += kBase64[v >> 12 & 63];
        body += i + 1 < der.size() ? kBase64[v >> 6 & 63] : '=';
        body += i + 2 < der.size() ? kBase64[v & 63] : '=';
    }
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < body.size(); i += 64)
        out += body.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

long allCalls() {
    long total = 0;
    for (int f = 0; f < WRAP_FUNCTION_COUNT; ++f)
        total += callCount((WrapFunction)f);
    return total;
}

int run(int count) {
    std::wstring store;
    CK_FUNCTION_LIST *real = nullptr;
    HWND window = nullptr;
    if (const char *failure = startBenchWindow(&store, &real, &window))
        return fail(failure);

    std::vector<std::wstring> derFiles, pemFiles;
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        Der cert = makeCertificate(i);
        bytes += cert.size();
        std::wstring der = store + L"\\bench" + std::to_wstring(i) + L".der";
        std::wstring text = store + L"\\bench" + std::to_wstring(i) + L".pem";
        std::string armoured = pem(makeCertificate(count + i));
        if (!writeFile(der, cert) || !writeFile(text, Der(armoured.begin(), armoured.end())))
            return fail("the certificate files could not be written");
        derFiles.push_back(der);
        pemFiles.push_back(text);
    }
    printf("%d certificates of %zu bytes on average\n", count, bytes / count);

    struct Pass {
        const char *name;
        std::vector<std::wstring> *files;
    } passes[] = {{"DER", &derFiles}, {"PEM", &pemFiles}};
    for (const Pass &pass : passes) {
        resetCallCounts();
        std::vector<double> times;
        double t0 = nowMs();
        for (const std::wstring &file : *pass.files) {
            double start = nowMs();
            int code = importCertificate(0, file.c_str(), nullptr, 0, nullptr);
            times.push_back(nowMs() - start);
            if (code != 0)
                return fail("an import failed");
        }
        double total = nowMs() - t0;
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        printf("%s: %d imports in %.0f ms; per certificate: mean %.2f ms, median %.2f ms, slowest %.2f ms; "
               "module calls per certificate: C_CreateObject %.2f, all %.2f; UI thread blocked per import: "
               "mean %.2f ms, longest %.2f ms\n",
               pass.name, count, total, total / count, sorted[sorted.size() / 2], sorted.back(),
               (double)callCount(WRAP_C_CreateObject) / count, (double)allCalls() / count, total / count,
               sorted.back());
        fflush(stdout);
    }

    DestroyWindow(window);
    requestSlotWatcherStop();
    real->C_Finalize(nullptr);
    pumpUntil([] { return waitSlotWatcherStopped(0); }, 15000);
    removeStoreFolders();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : 200;
    return run(count > 0 ? count : 200);
}
