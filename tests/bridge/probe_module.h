// What the probe module (probe_module.cpp) and the tests that drive it
// through the bridge (probe_tests.cpp) agree on. The module keeps what it
// last received and hands it back as the output of C_Encrypt (a mechanism)
// and C_Digest (a template), in its own native form.
#ifndef QUENVAR_BRIDGE_PROBE_MODULE_H
#define QUENVAR_BRIDGE_PROBE_MODULE_H

// Native handles as OpenSC's on a worker thread: far above 4 GiB.
#define PROBE_HANDLE_BASE 0x7fa2d0000000ULL
#define PROBE_SLOT_ID 0x5a00000001ULL
#define PROBE_OBJECTS 1000
// Wide answers.
#define PROBE_TOTAL_PUBLIC_MEMORY (8ULL << 30)
#define PROBE_SESSION_COUNT (1ULL << 40)
#define PROBE_MAX_KEY_SIZE (1ULL << 40)
#define PROBE_WIDE_MECHANISM 0x100001087ULL
// The object attributes it answers (besides CKA_LABEL "probe").
#define PROBE_TRUST_SERVER_AUTH 0xCE536358UL
#define PROBE_TRUSTED_DELEGATOR 0xCE534352UL
#define PROBE_ASSERTION_TYPE 0xD8444701UL
#define PROBE_BITS_PER_PIXEL 0x406UL
#define PROBE_WRAP_TEMPLATE 0x40000211UL
// A GCM init with a zero IV length: the module "generates" a 96-bit IV.
#define PROBE_GENERATED_IV_BITS 96
// C_SeedRandom: a notification on the calling thread and one from a thread
// of the module's own.
#endif
