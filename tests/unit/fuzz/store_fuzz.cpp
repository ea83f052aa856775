// libFuzzer target for the software token's store parser: the input is cut
// into store.txt, faults.txt, slot0/token.txt, slot0/damaged.txt, an object
// file and the values inside a seal (sealed here under a fixed key), written
// to a private folder and read back as the module reads a store. Tampered
// files must be refused as damage: never a crash, a hang or a leak.
// With QTM_STORE_FUZZ_RECHECK=1 in the environment every file's check line is
// made right after mutation, so that the mutations reach the parsers behind
// the check (the fields, the sealed values, the pending group) instead of
// nearly always breaking the checksum.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "seal/st_seal.h"
#include "store/st_format.h"
#include "store/st_store.h"

static std::string dir;

// The text before its last check line, with a check line that matches it.
static std::string rechecked(const std::string &text) {
    if (text.empty()) return text;
    size_t at = text.rfind("check=");
    std::string body = text;
    if (at != std::string::npos && (at == 0 || text[at - 1] == '\n')) body = text.substr(0, at);
    if (!body.empty() && body.back() != '\n') body += '\n';
    char check[40];
    snprintf(check, sizeof check, "check=%016llx\n", (unsigned long long)stFnv1a(body.data(), body.size()));
    return body + check;
}

static bool recheckMode() {
    static const bool on = getenv("QTM_STORE_FUZZ_RECHECK") != nullptr && getenv("QTM_STORE_FUZZ_RECHECK")[0] == '1';
    return on;
}

// The folder goes when the fuzzer ends.
static void removeFolder() {
    std::vector<std::string> names;
    for (const char *sub : {"slot0", ""}) {
        std::string d = *sub ? stJoinPath(dir, sub) : dir;
        if (stFsList(d, &names) == ST_OK)
            for (const std::string &n : names)
                if (!stFsIsDir(stJoinPath(d, n))) stFsRemove(stJoinPath(d, n));
        stFsRemoveDir(d);
    }
}

static std::string folder() {
    if (dir.empty()) {
        // In memory where there is a tmpfs: every write of the store is flushed.
        char shm[] = "/dev/shm/qst-fuzz-XXXXXX", tmp[] = "/tmp/qst-fuzz-XXXXXX";
        char *templ = mkdtemp(shm);
        if (!templ) templ = mkdtemp(tmp);
        if (!templ) abort();
        dir = templ;
        stFsMkdir(stJoinPath(dir, "slot0"));
        atexit(removeFolder);
    }
    return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Parts are separated by a line holding only "%%".
    std::vector<std::string> parts(1);
    std::string in((const char *)data, size);
    size_t pos = 0;
    while (parts.size() < 6) {
        size_t at = in.find("\n%%\n", pos);
        if (at == std::string::npos) break;
        parts.back() = in.substr(pos, at + 1 - pos);
        parts.emplace_back();
        pos = at + 4;
    }
    parts.back() = in.substr(pos);
    parts.resize(6);
    if (recheckMode()) {
        // The files that carry a check line: store.txt, token.txt, the object
        // file, and the values inside the seal.
        for (int i : {0, 2, 4, 5}) parts[i] = rechecked(parts[i]);
    }
    const std::string root = folder(), slot = stJoinPath(root, "slot0");
    const char *names[] = {"store.txt", "faults.txt", "slot0/token.txt", "slot0/damaged.txt", "slot0/obj-1-1.txt"};
    for (int i = 0; i < 5; ++i) stFsWriteAtomic(stJoinPath(root, names[i]), parts[i]);

    std::string why;
    int slots = 0;
    uint32_t cost = 0;
    stLoadRoot(root, &slots, &why, &cost);
    std::vector<StFault> faults;
    stLoadFaults(root, &faults, &why);
    StTokenRecord rec;
    uint64_t epoch = 1;
    if (stLoadToken(root, 0, &rec, &why) == ST_OK) {
        // What was read is written and read again the same.
        stSaveToken(root, 0, rec);
        StTokenRecord again;
        if (stLoadToken(root, 0, &again, &why) != ST_OK || again.uid != rec.uid || again.pinCost != rec.pinCost)
            abort();
    }
    std::map<std::string, std::string> notes;
    stLoadDamageNotes(root, 0, &notes);
    std::vector<StObjectRecord> objects;
    std::vector<std::string> damaged;
    stLoadObjects(root, 0, epoch, &objects, &damaged, &why);

    // The values inside a seal: the sixth part sealed under a fixed key.
    static const uint8_t key[ST_KEY_LEN] = {7};
    StObjectRecord sealed;
    sealed.id = 1;
    sealed.attrs[CKA_LABEL] = StBytes(parts[5].begin(), parts[5].end());
    StSealKey sealKey = {key, "fuzz", 0};
    StObjectRecord written;
    if (stSaveObject(root, 0, epoch, sealed, &sealKey, &written) == ST_OK) {
        std::string reason;
        if (stUnsealObject(sealKey, epoch, &written, &reason) != ST_OK) abort();  // our own seal opens
    }
    // Raw text in the seal: a module must refuse what does not parse.
    uint8_t nonce[ST_NONCE_LEN] = {1};
    StBytes box;
    std::string aad = "quenvar-object\nfuzz\n1\n1\n" + std::to_string(parts[5].size());
    if (stAesGcmSeal(key, nonce, (const uint8_t *)aad.data(), aad.size(), (const uint8_t *)parts[5].data(),
                     parts[5].size(), &box) == ST_OK) {
        StObjectRecord raw;
        raw.id = 1;
        raw.sealed = true;
        raw.sealedBytes = parts[5].size();
        raw.nonce.assign(nonce, nonce + sizeof nonce);
        raw.sealedData = box;
        std::string reason;
        stUnsealObject(sealKey, epoch, &raw, &reason);
    }
    return 0;
}
