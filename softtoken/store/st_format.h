// Helpers shared by the store's files (st_format.cpp, st_store.cpp,
// st_store_objects.cpp); not used outside store/.
#ifndef QUENVAR_ST_FORMAT_H
#define QUENVAR_ST_FORMAT_H

#include <map>
#include <string>

#include "store/st_store.h"

// The format version written, and the first one, still read.
extern const char stFormat[];
extern const char stFormatV1[];

// Decimal numbers without sign, spaces or overflow.
bool stParseU64(const std::string &s, uint64_t *v);
bool stParseU32(const std::string &s, uint32_t *v);
// Reads key into a fixed byte field, e.g. the 32 label bytes.
bool stGetFixedHex(const std::map<std::string, std::string> &kv, const char *key, uint8_t *out, size_t len);
// Loads a key=value file of a known format version; *why gets "<name>: <reason>".
int stLoadKv(const std::string &path, const std::string &name, std::map<std::string, std::string> *kv,
             std::string *why);
// "obj-E-I.txt" -> E and I; anything else (temporary files included) is not an object file.
bool stParseObjectName(const std::string &name, uint64_t *epoch, uint64_t *id);
// FNV-1a 64, the check value of the files' last line.
uint64_t stFnv1a(const char *p, size_t len);
// Check value of a whole file, to recognise it in damaged.txt.
std::string stFingerprint(const std::string &text);

#endif
