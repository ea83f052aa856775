// The round trip of one C_GetSessionInfo through the module host, natively:
// the host's own service loop (runHostLoop) in a child process with the module
// loaded, two pipes between it and this process, and the module layer's
// forwarding list (token/host_client) in front. Beside it, in the same run,
// the same call made on the module in this process.
//
// Usage: host_call_bench MODULE CTL STORE_DIR [CALLS]
// A store with one token is made in STORE_DIR with CTL (softtoken-ctl).
// Prints microseconds per call, medians of five rounds of CALLS calls each.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_module.h"
#include "host_client.h"
#include "host_fd.h"
#include "host_loop.h"
#include "host_protocol.h"

namespace {

int requestPipe[2], answerPipe[2];

bool hostRead(void *, void *buffer, size_t length) { return readWholeFd(requestPipe[0], buffer, length); }
bool hostWrite(void *, const void *buffer, size_t length) { return writeWholeFd(answerPipe[1], buffer, length); }

// One call at a time (this benchmark has one thread): the request, then every
// part of its answer read right here.
CK_RV exchange(void *, uint32_t operation, const std::vector<unsigned char> &request, HostPart onPart,
               void *partContext, bool) {
    static uint32_t nextCall = 1;
    uint32_t call = nextCall++;
    std::vector<unsigned char> frame;
    frameMessage(&frame, call, operation, request);
    if (!writeWholeFd(requestPipe[1], frame.data(), frame.size()))
        return CKR_DEVICE_ERROR;
    std::vector<unsigned char> body;
    for (;;) {
        unsigned char header[HOST_FRAME_HEADER];
        uint32_t length = 0, answered = 0, part = 0;
        if (!readWholeFd(answerPipe[0], header, sizeof header) || !readFrameHeader(header, &length, &answered, &part))
            return CKR_DEVICE_ERROR;
        body.resize(length);
        if (length > 0 && !readWholeFd(answerPipe[0], body.data(), length))
            return CKR_DEVICE_ERROR;
        if (answered != call)
            continue;
        onPart(partContext, part, body.data(), body.size());
        if (part == PART_FINAL)
            return CKR_OK;
    }
}

void noIdle(void *) {}
unsigned firstGeneration(void *) { return 1; }
unsigned long threadNumber(void *) { return 1; }

using Clock = std::chrono::steady_clock;

// Microseconds per C_GetSessionInfo: the median of five rounds.
double usPerCall(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, int calls) {
    std::vector<double> rounds;
    for (int r = 0; r < 5; ++r) {
        CK_SESSION_INFO info;
        Clock::time_point start = Clock::now();
        for (int i = 0; i < calls; ++i)
            if (f->C_GetSessionInfo(session, &info) != CKR_OK)
                return -1;
        rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

int fail(const char *what) {
    fprintf(stderr, "host_call_bench: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: host_call_bench MODULE CTL STORE_DIR [CALLS]\n");
        return 2;
    }
    int calls = argc > 4 ? atoi(argv[4]) : 20000;
    std::string ctl = argv[2], store = argv[3];
    std::string make = "rm -rf '" + store + "' && '" + ctl + "' --dir '" + store + "' init --slots 1 >/dev/null && '" +
                       ctl + "' --dir '" + store + "' insert 0 >/dev/null";
    if (system(make.c_str()) != 0)
        return fail("softtoken-ctl could not make the store");
    setenv("QUENVAR_SOFTTOKEN_DIR", store.c_str(), 1);
    if (pipe(requestPipe) != 0 || pipe(answerPipe) != 0)
        return fail("no pipes");
    pid_t host = fork();
    if (host < 0)
        return fail("no host process");
    if (host == 0) {
        // The host: the module loaded here alone, served until the channel ends.
        close(requestPipe[1]);
        close(answerPipe[0]);
        HostModule module = {};
        module.functions = loadModule(argv[1]);
        if (module.functions == nullptr)
            module.loadFailure = 1;
        HostStreams streams = {hostRead, hostWrite, nullptr};
        _exit(runHostLoop(&module, &streams));
    }
    close(requestPipe[0]);
    close(answerPipe[1]);

    HostChannel channel = {exchange, noIdle, firstGeneration, threadNumber, nullptr};
    setHostChannel(&channel);
    if (hostClientHello() != 0)
        return fail("the host did not load the module");
    CK_FUNCTION_LIST *throughHost = hostFunctionList();
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE hostSession = 0;
    if (throughHost->C_Initialize(nullptr) != CKR_OK || throughHost->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK ||
        count == 0 || throughHost->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &hostSession) != CKR_OK)
        return fail("no session through the host");

    CK_FUNCTION_LIST *direct = loadModule(argv[1]);
    CK_SESSION_HANDLE directSession = 0;
    count = 1;
    if (direct == nullptr || direct->C_Initialize(nullptr) != CKR_OK ||
        direct->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count == 0 ||
        direct->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &directSession) != CKR_OK)
        return fail("no session on the module in this process");

    double hosted = usPerCall(throughHost, hostSession, calls);
    double inProcess = usPerCall(direct, directSession, calls * 10);
    if (hosted < 0 || inProcess < 0)
        return fail("C_GetSessionInfo failed");
    printf("C_GetSessionInfo natively, medians of 5 rounds: through the host (pipes, another process) %.1f us per "
           "call; in-process %.2f us per call\n",
           hosted, inProcess);
    throughHost->C_Finalize(nullptr);
    direct->C_Finalize(nullptr);
    close(requestPipe[1]);
    close(answerPipe[0]);
    int status = 0;
    waitpid(host, &status, 0);
    return 0;
}
