// The field rules of the "Certificate request" dialog.
#include "request_rules.h"

#include <stdio.h>

#include "keygen_rules.h"

namespace {

// Each entry pairs an attribute's longest accepted length, in wchar_t units, with its name for
// messages; kFields is indexed by SubjectField, so its entries follow the enum's order.
struct FieldFacts {
    size_t limit;
    const wchar_t *name;
};

// X.520's upper bounds (ub-common-name 64, ub-organization-name 64,
// ub-organizational-unit-name 64, ub-locality-name 128, ub-state-name 128)
// and PKIX's ub-emailaddress-length 255.
const FieldFacts kFields[SUBJECT_FIELD_COUNT] = {
    {64, L"common name"}, {64, L"organisation"}, {64, L"organisational unit"}, {128, L"locality"},
    {128, L"state or province"}, {2, L"country"}, {255, L"e-mail address"},
};

// Only space and tab count, so trimming leaves line breaks and other blanks in place.
bool isSpace(wchar_t c) { return c == L' ' || c == L'\t'; }
bool isAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
bool isAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Finds C0 controls (below 0x20) and DEL; a tab counts too, so a tab inside a value is refused
// even though trimming takes tabs off the ends.
bool hasControlCharacter(const std::wstring &text) {
    for (wchar_t c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// One label of a host name: letters, digits and inner hyphens, 1 to 63 long.
bool hostLabelShape(const std::wstring &label) {
    // A label holds ASCII letters, digits and hyphens only, so '*', '_' and non-ASCII characters
    // are refused here.
    if (label.empty() || label.size() > 63 || label.front() == L'-' || label.back() == L'-')
        return false;
    for (wchar_t c : label)
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != L'-')
            return false;
    return true;
}

// Labels separated by dots, at least `minimumLabels` of them.
bool hostNameShape(const std::wstring &name, size_t minimumLabels) {
    // The whole name is at most 253 characters; an empty name is refused before any label is
    // split.
    if (name.empty() || name.size() > 253)
        return false;
    size_t labels = 0, start = 0;
    for (;;) {
        // Each piece between dots is checked, so "a..b" and a trailing dot as in "a.b." give an
        // empty label and are refused.
        size_t dot = name.find(L'.', start);
        if (!hostLabelShape(name.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start)))
            return false;
        ++labels;
        if (dot == std::wstring::npos)
            break;
        start = dot + 1;
    }
    // E-mail domains and wildcard bases ask for 2 labels, so "user@localhost" fails while the DNS
    // name "localhost" passes with 1.
    return labels >= minimumLabels;
}

// Only the text is lower-cased, so the prefix must be given in lower case: "DNS:" matches L"dns:",
// but a prefix of L"DNS:" would never match.
bool startsWithNoCase(const std::wstring &text, const wchar_t *prefix) {
    size_t i = 0;
    for (; prefix[i] != 0; ++i) {
        if (i >= text.size())
            return false;
        wchar_t a = text[i], b = prefix[i];
        if (a >= L'A' && a <= L'Z')
            a = (wchar_t)(a - L'A' + L'a');
        if (a != b)
            return false;
    }
    return true;
}

} // namespace

// An out-of-range field gets limit 0, and the name L"field" below, rather than an index past
// kFields.
size_t subjectFieldLimit(SubjectField field) { return field < SUBJECT_FIELD_COUNT ? kFields[field].limit : 0; }

const wchar_t *subjectFieldName(SubjectField field) {
    return field < SUBJECT_FIELD_COUNT ? kFields[field].name : L"field";
}

// A null pointer gives an empty string. For example, "  a b\t" becomes "a b": inner blanks stay.
std::wstring trimField(const wchar_t *text) {
    if (text == nullptr)
        return std::wstring();
    std::wstring value(text);
    size_t first = 0, last = value.size();
    while (first < last && isSpace(value[first]))
        ++first;
    while (last > first && isSpace(value[last - 1]))
        --last;
    return value.substr(first, last - first);
}

bool emailAddressShape(const std::wstring &text) {
    // Exactly one '@', and not as the first character; an empty domain is refused later by
    // hostNameShape.
    size_t at = text.find(L'@');
    if (at == std::wstring::npos || at == 0 || text.find(L'@', at + 1) != std::wstring::npos)
        return false;
    // The local part in the printable ASCII an IA5String carries, without
    // the characters that would need quoting.
    static const wchar_t kSpecials[] = L" ,;:<>()[]\\\"";
    for (size_t i = 0; i < at; ++i) {
        wchar_t c = text[i];
        // Spaces, controls, DEL and anything beyond ASCII are refused in the local part, as are
        // the specials in kSpecials.
        if (c <= 0x20 || c >= 0x7F)
            return false;
        for (const wchar_t *s = kSpecials; *s != 0; ++s)
            if (c == *s)
                return false;
    }
    // A ".." lying after the '@' is found at or beyond `at` and passes here, but hostNameShape
    // then refuses its empty label; npos, when no ".." exists, is never below `at`.
    if (text[0] == L'.' || text[at - 1] == L'.' || text.find(L"..") < at)
        return false;
    return hostNameShape(text.substr(at + 1), 2);
}

// "*.example.com" is checked as "example.com" with 2 labels, so "*.com" is refused; a bare "*" or
// "*." falls through to hostNameShape and fails on '*'.
bool dnsNameShape(const std::wstring &text) {
    // A wildcard stands only as the whole leftmost label.
    if (text.size() > 2 && text[0] == L'*' && text[1] == L'.')
        return hostNameShape(text.substr(2), 2);
    return hostNameShape(text, 1);
}

// The checks run in a fixed order and the first failure wins: an empty common name is reported
// even when another field also holds a control character. Limits apply to the trimmed values, so
// surrounding spaces never count against them.
FieldCheck checkSubjectFields(std::wstring values[SUBJECT_FIELD_COUNT]) {
    for (int i = 0; i < SUBJECT_FIELD_COUNT; ++i)
        values[i] = trimField(values[i].c_str());
    // For example, "fr" becomes "FR" before the two-letter check, so either case is accepted.
    for (wchar_t &c : values[SUBJECT_COUNTRY])
        if (c >= L'a' && c <= L'z')
            c = (wchar_t)(c - L'a' + L'A');
    if (values[SUBJECT_COMMON_NAME].empty())
        return {FIELDS_COMMON_NAME_EMPTY, SUBJECT_COMMON_NAME};
    for (int i = 0; i < SUBJECT_FIELD_COUNT; ++i)
        if (hasControlCharacter(values[i]))
            return {FIELDS_CONTROL_CHARACTER, (SubjectField)i};
    const std::wstring &country = values[SUBJECT_COUNTRY];
    if (!country.empty() && (country.size() != 2 || country[0] < L'A' || country[0] > L'Z' || country[1] < L'A' ||
                             country[1] > L'Z'))
        return {FIELDS_COUNTRY_NOT_TWO_LETTERS, SUBJECT_COUNTRY};
    for (int i = 0; i < SUBJECT_FIELD_COUNT; ++i)
        if (values[i].size() > kFields[i].limit)
            return {FIELDS_TOO_LONG, (SubjectField)i};
    if (!values[SUBJECT_EMAIL].empty() && !emailAddressShape(values[SUBJECT_EMAIL]))
        return {FIELDS_EMAIL_INVALID, SUBJECT_EMAIL};
    // SUBJECT_FIELD_COUNT stands for "no field at fault".
    return {FIELDS_OK, SUBJECT_FIELD_COUNT};
}

namespace {

// A decimal number 0-255 without leading zeros ("0" itself allowed).
bool parseOctet(const std::wstring &text, unsigned char *octet) {
    // At most three digits, so the value cannot overflow; "0" passes, while "01" and "256" are
    // refused.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == L'0'))
        return false;
    unsigned value = 0;
    for (wchar_t c : text) {
        if (!isAsciiDigit(c))
            return false;
        value = value * 10 + (unsigned)(c - L'0');
    }
    if (value > 255)
        return false;
    *octet = (unsigned char)value;
    return true;
}

bool parseIpv4(const std::wstring &text, unsigned char out[4]) {
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = text.find(L'.', start);
        // The first three octets must each end at a dot, and the fourth must have none after it,
        // so "1.2.3" and "1.2.3.4.5" are both refused.
        if ((i < 3) != (dot != std::wstring::npos))
            return false;
        if (!parseOctet(text.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start), &out[i]))
            return false;
        start = dot + 1;
    }
    return true;
}

int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// The groups of one side of "::": 1-4 hex digits each, the last one of the
// whole address may be a dotted IPv4 address (two groups).
bool parseIpv6Groups(const std::wstring &text, bool lastSide, std::vector<unsigned char> *octets) {
    // An empty side gives no groups, as the head of "::1" does.
    if (text.empty())
        return true;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(L':', start);
        std::wstring group = text.substr(start, colon == std::wstring::npos ? std::wstring::npos : colon - start);
        if (colon == std::wstring::npos && lastSide && group.find(L'.') != std::wstring::npos) {
            unsigned char v4[4];
            if (!parseIpv4(group, v4))
                return false;
            octets->insert(octets->end(), v4, v4 + 4);
            return true;
        }
        // A trailing or doubled colon leaves an empty group, as in "1::2:", and is refused.
        if (group.empty() || group.size() > 4)
            return false;
        unsigned value = 0;
        for (wchar_t c : group) {
            int digit = hexDigit(c);
            if (digit < 0)
                return false;
            value = value * 16 + (unsigned)digit;
        }
        // Each group becomes two octets, high byte first: "fe80" gives 0xFE, 0x80.
        octets->push_back((unsigned char)(value >> 8));
        octets->push_back((unsigned char)(value & 0xFF));
        if (colon == std::wstring::npos)
            return true;
        start = colon + 1;
    }
}

bool parseIpv6(const std::wstring &text, std::vector<unsigned char> *address) {
    // "::" is the shortest text form, and 45 characters fits the longest, six full groups followed
    // by a dotted IPv4 address.
    if (text.size() < 2 || text.size() > 45)
        return false;
    size_t gap = text.find(L"::");
    std::vector<unsigned char> head, tail;
    if (gap == std::wstring::npos) {
        // Without "::" the groups must give exactly 16 octets.
        if (!parseIpv6Groups(text, true, &head) || head.size() != 16)
            return false;
        *address = head;
        return true;
    }
    if (text.find(L"::", gap + 1) != std::wstring::npos)
        return false;
    // "::" stands for at least one zero group, so head and tail may hold at most 14 octets between
    // them. For "1::2", head and tail give 2 octets each and 12 zero octets are inserted between
    // them.
    if (!parseIpv6Groups(text.substr(0, gap), false, &head) || !parseIpv6Groups(text.substr(gap + 2), true, &tail) ||
        head.size() + tail.size() > 14)
        return false;
    address->assign(head.begin(), head.end());
    address->insert(address->end(), 16 - head.size() - tail.size(), 0);
    address->insert(address->end(), tail.begin(), tail.end());
    return true;
}

bool hasNonAscii(const std::wstring &text) {
    for (wchar_t c : text)
        if ((unsigned)c >= 0x80)
            return true;
    return false;
}

} // namespace

bool parseIpAddress(const std::wstring &text, std::vector<unsigned char> *address) {
    // Cleared first, so a failed parse leaves the address empty. A colon anywhere selects IPv6,
    // otherwise IPv4.
    address->clear();
    unsigned char v4[4];
    if (text.find(L':') == std::wstring::npos) {
        if (!parseIpv4(text, v4))
            return false;
        address->assign(v4, v4 + 4);
        return true;
    }
    return parseIpv6(text, address);
}

// The subject's address is compared exactly, case included, and only against e-mail entries, so a
// differently cased duplicate is still appended.
std::vector<SubjectAltName> altNamesWithSubjectEmail(const std::vector<SubjectAltName> &names,
                                                     const std::wstring &subjectEmail) {
    std::vector<SubjectAltName> all = names;
    if (subjectEmail.empty())
        return all;
    for (const SubjectAltName &name : names)
        if (name.kind == SAN_EMAIL && name.value == subjectEmail)
            return all;
    SubjectAltName email;
    email.kind = SAN_EMAIL;
    email.value = subjectEmail;
    all.push_back(email);
    return all;
}

SanParseError parseSubjectAltNames(const wchar_t *text, std::vector<SubjectAltName> *names, std::wstring *badItem,
                                   HostNameToAscii toAscii) {
    names->clear();
    badItem->clear();
    if (text == nullptr)
        return SAN_OK;
    std::wstring all(text);
    size_t start = 0;
    // The `<=` lets the item after the last separator be read. An empty text runs once with an
    // empty item and ends.
    while (start <= all.size()) {
        // A "\r\n" pair yields an empty item between its two characters, and that item is skipped.
        size_t end = all.find_first_of(L",\r\n", start);
        if (end == std::wstring::npos)
            end = all.size();
        std::wstring item = trimField(all.substr(start, end - start).c_str());
        start = end + 1;
        if (item.empty())
            continue;
        SubjectAltName name;
        std::wstring value = item;
        // Blanks after the prefix are trimmed, so "DNS: example.com" gives "example.com".
        if (startsWithNoCase(item, L"dns:")) {
            name.kind = SAN_DNS_NAME;
            value = trimField(item.c_str() + 4);
        } else if (startsWithNoCase(item, L"email:")) {
            name.kind = SAN_EMAIL;
            value = trimField(item.c_str() + 6);
        } else if (startsWithNoCase(item, L"ip:")) {
            name.kind = SAN_IP_ADDRESS;
            value = trimField(item.c_str() + 3);
        } else if (item.find(L'@') != std::wstring::npos) {
            name.kind = SAN_EMAIL;
        } else {
            // An address is never a DNS name: CAs refuse that, clients never match it.
            std::vector<unsigned char> address;
            name.kind = parseIpAddress(item, &address) ? SAN_IP_ADDRESS : SAN_DNS_NAME;
        }
        // When there is no converter, or the conversion fails or is still non-ASCII, the value
        // keeps its non-ASCII characters and dnsNameShape refuses it.
        if (name.kind == SAN_DNS_NAME && hasNonAscii(value)) {
            std::wstring ascii;
            if (toAscii != nullptr && toAscii(value, &ascii) && !hasNonAscii(ascii))
                value = ascii;
        }
        // The IP parse also fills name.address with 4 or 16 octets.
        bool shaped = name.kind == SAN_EMAIL        ? emailAddressShape(value) && value.size() <= 255
                      : name.kind == SAN_IP_ADDRESS ? parseIpAddress(value, &name.address)
                                                    : dnsNameShape(value);
        // badItem gets the item as typed, prefix included, and any names already accepted are
        // dropped.
        if (!shaped) {
            *badItem = item;
            names->clear();
            return SAN_ITEM_INVALID;
        }
        // The count is checked only after the item's shape, so a 33rd valid item gives
        // SAN_TOO_MANY.
        if (names->size() == REQUEST_SAN_MAX) {
            names->clear();
            return SAN_TOO_MANY;
        }
        name.value = value;
        names->push_back(name);
    }
    return SAN_OK;
}

bool parseValidityDays(const wchar_t *text, int *days) {
    std::wstring value = trimField(text);
    // Six digits keep `number` well within a long. " 365 " passes, while "0", "+5" and "1e3" are
    // refused.
    if (value.empty() || value.size() > 6)
        return false;
    long number = 0;
    for (wchar_t c : value) {
        if (!isAsciiDigit(c))
            return false;
        number = number * 10 + (c - L'0');
    }
    if (number < 1 || number > REQUEST_DAYS_MAX)
        return false;
    *days = (int)number;
    return true;
}

// Characters are cut at 64 before trailing dots and spaces are removed. With extension L"csr",
// "a/b." becomes "a_b.csr".
std::wstring proposedFileName(const std::wstring &commonName, const wchar_t *extension) {
    static const wchar_t kForbidden[] = L"\\/:*?\"<>|";
    std::wstring name;
    for (wchar_t c : commonName) {
        if (name.size() == 64)
            break;
        bool forbidden = c < 0x20 || c == 0x7F;
        for (const wchar_t *f = kForbidden; *f != 0 && !forbidden; ++f)
            forbidden = c == *f;
        name += forbidden ? L'_' : c;
    }
    // Windows drops trailing dots and spaces from a file name.
    while (!name.empty() && (name.back() == L'.' || name.back() == L' '))
        name.pop_back();
    // A name made only of dots and spaces ends up empty and falls back to "request".
    if (name.empty())
        name = L"request";
    return name + L"." + extension;
}

// ckrName fills the local buffer, whose size it is given, and the text is returned as a
// std::string so nothing refers to the buffer after the call.
std::string returnValueName(CK_RV rv) {
    char name[48];
    ckrName(rv, name, sizeof name);
    return name;
}
