// Text handling for the blank-padded, unterminated 8-bit fields of CK_TOKEN_INFO,
// and the small texts the token panel derives from token data.
// Portable: standard library and pkcs11.h only.
#ifndef QUENVAR_TOKEN_TEXT_H
#define QUENVAR_TOKEN_TEXT_H

#include <stddef.h>

#include "pkcs11.h"

enum {
    TOKEN_VALUE_CHARS = 40, // a token information value: 40-byte buffer, at most 40 characters
    TOKEN_LABEL_CHARS = 32  // a slot row label: 32-byte field, at most 32 characters
};

// Scans from the last byte towards the first: a NUL is skipped, a blank becomes
// NUL, and the first other byte ends the scan. Changes the field in place.
void trimTrailingBlanks(unsigned char *field, size_t width);

// Widens byte for byte (no code page: byte b becomes character b), stopping at a
// NUL or after maxChars bytes. out must hold maxChars + 1 characters; it is
// always terminated. Returns the number of characters written.
size_t widenBytes(const unsigned char *text, size_t maxChars, wchar_t *out);

// A token information value: the field alone is copied into a zeroed 40-byte
// buffer, trimmed and widened. out must hold TOKEN_VALUE_CHARS + 1 characters.
void tokenFieldText(const unsigned char *field, size_t width, wchar_t *out);

// "major.minor", both decimal without padding. out must hold 8 characters.
void versionText(CK_VERSION version, wchar_t *out);

// Decimal slot id for the "Slot ID:" row. out must hold 24 characters.
void slotIdText(CK_SLOT_ID slot, wchar_t *out);

// Column 1 of a slot row: 3 "Logged in", 4 "SO logged in", all bits set empty,
// anything else "Not logged in".
const wchar_t *loginStateText(CK_ULONG state);

// 1 when the 16 model bytes, read as a NUL-terminated string, contain neither
// "e" nor "E" (the token then has a user PIN policy); otherwise 0.
unsigned char modelSupportsPolicy(const unsigned char model[16]);

#endif
