#include "attribute_fake.h"

#include <string.h>

namespace fake {

std::map<CK_OBJECT_HANDLE, Object> objects;
std::map<int, CK_RV> setAnswers;
bool endlessSearch = false;
std::vector<std::string> log;
CK_ULONG maxGetCount;

static int setCalls;
static std::vector<CK_OBJECT_HANDLE> matches;
static size_t cursor;

Bytes ulong(CK_ULONG value) {
    Bytes bytes(sizeof value);
    memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

Bytes text(const std::string &value) { return Bytes(value.begin(), value.end()); }

std::string label(CK_OBJECT_HANDLE handle) {
    const Bytes &value = objects[handle].values[CKA_LABEL];
    return std::string(value.begin(), value.end());
}

// Answers like a strict module: every entry is filled or marked, and the
// call's answer is the worst seen.
static CK_RV CK_CALL_SPEC getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle,
                                            CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    log.push_back("Get " + std::to_string(handle) + " " + std::to_string(count > 0 ? templ[0].type : 0) + " " +
                  std::to_string(count));
    if (count > maxGetCount)
        maxGetCount = count;
    if (session != SESSION)
        return CKR_SESSION_HANDLE_INVALID;
    auto found = objects.find(handle);
    if (found == objects.end())
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV answer = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE &entry = templ[i];
        auto refusal = found->second.refusals.find(entry.type);
        if (refusal != found->second.refusals.end()) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            answer = refusal->second;
            continue;
        }
        auto value = found->second.values.find(entry.type);
        if (value == found->second.values.end()) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            answer = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (entry.pValue != nullptr) {
            if (entry.ulValueLen < value->second.size()) {
                entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                answer = CKR_BUFFER_TOO_SMALL;
                continue;
            }
            if (!value->second.empty())
                memcpy(entry.pValue, value->second.data(), value->second.size());
        }
        entry.ulValueLen = (CK_ULONG)value->second.size();
    }
    return answer;
}

static CK_RV CK_CALL_SPEC setAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle,
                                            CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    ++setCalls;
    std::string value = count == 1 && templ[0].pValue != nullptr
                            ? std::string((const char *)templ[0].pValue, templ[0].ulValueLen)
                            : std::string();
    log.push_back("Set " + std::to_string(handle) + " " + value);
    if (session != SESSION || count != 1 || templ[0].type != CKA_LABEL)
        return CKR_ARGUMENTS_BAD;
    auto scripted = setAnswers.find(setCalls);
    if (scripted != setAnswers.end())
        return scripted->second;
    if (objects.find(handle) == objects.end())
        return CKR_OBJECT_HANDLE_INVALID;
    objects[handle].values[CKA_LABEL] = Bytes(value.begin(), value.end());
    return CKR_OK;
}

static CK_RV CK_CALL_SPEC findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    std::string entry = "Find";
    matches.clear();
    cursor = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        entry += " " + std::to_string(templ[i].type) + "=";
        for (CK_ULONG b = 0; b < templ[i].ulValueLen; ++b)
            entry += std::to_string(((unsigned char *)templ[i].pValue)[b]) + (b + 1 < templ[i].ulValueLen ? "," : "");
    }
    log.push_back(entry);
    for (auto &object : objects) {
        bool all = true;
        for (CK_ULONG i = 0; i < count && all; ++i) {
            auto value = object.second.values.find(templ[i].type);
            Bytes wanted((unsigned char *)templ[i].pValue, (unsigned char *)templ[i].pValue + templ[i].ulValueLen);
            all = value != object.second.values.end() && value->second == wanted;
        }
        if (all)
            matches.push_back(object.first);
    }
    return CKR_OK;
}

static CK_RV CK_CALL_SPEC findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    *count = 0;
    if (endlessSearch)
        cursor = 0; // the same handles on every call: the search never ends
    while (cursor < matches.size() && *count < max)
        out[(*count)++] = matches[cursor++];
    return CKR_OK;
}

static CK_RV CK_CALL_SPEC findObjectsFinal(CK_SESSION_HANDLE) {
    log.push_back("Final");
    return CKR_OK;
}

static CK_FUNCTION_LIST list;

void reset() {
    objects.clear();
    setAnswers.clear();
    log.clear();
    maxGetCount = 0;
    setCalls = 0;
    matches.clear();
    cursor = 0;
    endlessSearch = false;
}

CK_FUNCTION_LIST *functions() {
    memset(&list, 0, sizeof list);
    list.C_GetAttributeValue = getAttributeValue;
    list.C_SetAttributeValue = setAttributeValue;
    list.C_FindObjectsInit = findObjectsInit;
    list.C_FindObjects = findObjects;
    list.C_FindObjectsFinal = findObjectsFinal;
    return &list;
}

} // namespace fake
