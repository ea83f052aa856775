/*
 * Turns the blank-padded byte fields of CK_TOKEN_INFO and a few token values into wide strings for
 * the token panel. tokenFieldText chains the steps: it copies into a zeroed buffer, trims trailing
 * blanks, then widens byte for byte.
 */
#include "token_text.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

void trimTrailingBlanks(unsigned char *field, size_t width) {
    for (size_t i = width; i > 0; --i) {
        unsigned char &c = field[i - 1];
        // Skipping NULs lets trailing blanks before zero padding still be trimmed, so "AB  \0\0"
        // becomes "AB".
        if (c == 0)
            continue;
        if (c != ' ')
            return;
        c = 0;
    }
}

size_t widenBytes(const unsigned char *text, size_t maxChars, wchar_t *out) {
    size_t n = 0;
    while (n < maxChars && text[n] != 0) {
        out[n] = (wchar_t)text[n];
        ++n;
    }
    out[n] = 0;
    return n;
}

void tokenFieldText(const unsigned char *field, size_t width, wchar_t *out) {
    // One spare byte keeps the buffer terminated even for a full 40-byte value.
    unsigned char buffer[TOKEN_VALUE_CHARS + 1];
    memset(buffer, 0, sizeof buffer);
    // Bytes past 40 are dropped so memcpy cannot overrun the buffer.
    if (width > TOKEN_VALUE_CHARS)
        width = TOKEN_VALUE_CHARS;
    memcpy(buffer, field, width);
    trimTrailingBlanks(buffer, TOKEN_VALUE_CHARS);
    widenBytes(buffer, TOKEN_VALUE_CHARS, out);
}

void versionText(CK_VERSION version, wchar_t *out) {
    // The count of 8 includes the terminator, so "255.255" fits exactly.
    swprintf(out, 8, L"%u.%u", (unsigned)version.major, (unsigned)version.minor);
}

void slotIdText(CK_SLOT_ID slot, wchar_t *out) { swprintf(out, 24, L"%lu", (unsigned long)slot); }

const wchar_t *loginStateText(CK_ULONG state) {
    if (state == CKS_RW_USER_FUNCTIONS)
        return L"Logged in";
    if (state == CKS_RW_SO_FUNCTIONS)
        return L"SO logged in";
    if (state == (CK_ULONG)-1)
        return L"";
    return L"Not logged in";
}

unsigned char modelSupportsPolicy(const unsigned char model[16]) {
    char text[17];
    memset(text, 0, sizeof text);
    // text[16] stays NUL, so strchr stops even when all 16 model bytes are non-NUL.
    memcpy(text, model, 16);
    return (strchr(text, 'e') == nullptr && strchr(text, 'E') == nullptr) ? 1 : 0;
}
