// The container-name attribute in standard terms: read from the module when it keeps it, derived
// from CKA_ID (container_name.h) when it does not; written as CKA_ID to a module that does not keep it,
// which never sees the attribute; searched by the name read or derived.
#include "bridge/bridge.h"
#include "bridge/container_name.h"
#include "p11/limits.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bridge {

namespace {

// The attribute answers that mean "this object has no such value to give", as opposed to a failure of
// the call as a whole.
bool IsAttributeAnswer(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
           rv == CKR_BUFFER_TOO_SMALL;
}

bool IsName(const CK_ATTRIBUTE& a) {
    return a.type == CKA_IXA_CONTAINER_NAME;
}

std::span<CK_ATTRIBUTE> Span(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    return tmpl != nullptr ? std::span<CK_ATTRIBUTE>(tmpl, count) : std::span<CK_ATTRIBUTE>();
}

bool HoldsName(std::span<const CK_ATTRIBUTE> tmpl) {
    return std::any_of(tmpl.begin(), tmpl.end(), IsName);
}

std::string ValueOf(const CK_ATTRIBUTE& a) {
    return a.pValue != nullptr ? std::string(static_cast<const char*>(a.pValue), a.ulValueLen)
                               : std::string();
}

CK_ULONG Count(std::span<CK_ATTRIBUTE> t) {
    return static_cast<CK_ULONG>(t.size());
}

CK_ATTRIBUTE_PTR Data(std::span<CK_ATTRIBUTE> t) {
    return t.empty() ? nullptr : t.data();
}

// Names and CKA_IDs are short: one call with a buffer of this size reads most of them, and only a longer
// value costs a second call for its length.
constexpr CK_ULONG kFirstReadSize = 256;

bool IsMissing(CK_RV rv, const CK_ATTRIBUTE& a) {
    return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE ||
           (rv == CKR_OK && a.ulValueLen == CK_UNAVAILABLE_INFORMATION);
}

// One attribute's value; nothing when the object has none to give. A length beyond
// p11::kLargestAttribute, or an answer longer than the buffer it was given, is a module that misbehaves:
// CKR_DEVICE_ERROR, with nothing allocated for it. It is not taken for a missing value, since a name
// missing from the module is derived from CKA_ID or CKA_LABEL, and an object whose name cannot be read
// would then join whatever container that derived name belongs to.
CK_RV ReadOptional(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, std::optional<std::string>& out) {
    out.reset();
    char first[kFirstReadSize];
    CK_ATTRIBUTE a{type, first, sizeof first};
    CK_RV rv = f.C_GetAttributeValue(session, object, &a, 1);
    if (IsMissing(rv, a)) {
        return CKR_OK;
    }
    if (rv == CKR_OK) {
        if (a.ulValueLen > sizeof first) {
            return CKR_DEVICE_ERROR;
        }
        out = std::string(first, a.ulValueLen);
        return CKR_OK;
    }
    if (rv != CKR_BUFFER_TOO_SMALL) {
        return rv;
    }
    // Longer than the first buffer: its length, then its value.
    a = CK_ATTRIBUTE{type, nullptr, 0};
    rv = f.C_GetAttributeValue(session, object, &a, 1);
    if (IsMissing(rv, a)) {
        return CKR_OK;
    }
    if (rv != CKR_OK) {
        return rv;
    }
    if (a.ulValueLen > p11::kLargestAttribute) {
        return CKR_DEVICE_ERROR;
    }
    std::string value(a.ulValueLen, '\0');
    a.pValue = value.data();
    if ((rv = f.C_GetAttributeValue(session, object, &a, 1)) != CKR_OK) {
        return rv;
    }
    if (a.ulValueLen > value.size()) {
        return CKR_DEVICE_ERROR;
    }
    value.resize(a.ulValueLen);
    out = std::move(value);
    return CKR_OK;
}

// The object's container name: the module's own value when it keeps names (`kept`), or the one derived
// from CKA_ID or CKA_LABEL. A module that keeps no names is not asked for the attribute. One call per
// attribute: the exact way, for the answers the combined read below cannot take apart.
CK_RV ContainerNameOf(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool kept,
                      std::string& name) {
    std::optional<std::string> value;
    CK_RV rv = CKR_OK;
    if (kept) {
        rv = ReadOptional(f, session, object, CKA_IXA_CONTAINER_NAME, value);
        if (rv != CKR_OK || value) {
            name = value.value_or(std::string());
            return rv;
        }
    }
    if ((rv = ReadOptional(f, session, object, CKA_ID, value)) != CKR_OK) {
        return rv;
    }
    if (value && !value->empty()) {
        name = NameFromId(*value);
        return CKR_OK;
    }
    if ((rv = ReadOptional(f, session, object, CKA_LABEL, value)) != CKR_OK) {
        return rv;
    }
    name = value && !value->empty() ? NameFromLabel(*value) : NameFromHandle(object);
    return CKR_OK;
}

// --- names remembered per session and object ------------------------------------------------------

// A name read once is kept for the session until the object is changed or destroyed through the bridge,
// or the session ends. `generation` moves on with every change, so a name read while an object changed
// on another thread is not kept.
struct NameCache {
    std::mutex mutex;
    std::map<std::pair<CK_SESSION_HANDLE, CK_OBJECT_HANDLE>, std::string> names;
    unsigned long generation = 0;
};

NameCache& TheNames() {
    static NameCache cache;
    return cache;
}

std::optional<std::string> CachedName(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                      unsigned long& generation) {
    NameCache& c = TheNames();
    std::lock_guard lock(c.mutex);
    generation = c.generation;
    const auto it = c.names.find({session, object});
    return it != c.names.end() ? std::optional(it->second) : std::nullopt;
}

void RememberName(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const std::string& name,
                  unsigned long generation) {
    NameCache& c = TheNames();
    std::lock_guard lock(c.mutex);
    if (c.generation == generation) {
        c.names[{session, object}] = name;
    }
}

// Handles of objects made through the bridge may be those of objects destroyed elsewhere.
void ForgetObjectName(CK_OBJECT_HANDLE object) {
    NameCache& c = TheNames();
    std::lock_guard lock(c.mutex);
    ++c.generation;
    std::erase_if(c.names, [&](const auto& entry) { return entry.first.second == object; });
}

// The caller's attributes (`others`, answered in the caller's buffers) and the object's container name,
// read in one module call: the caller's template followed by the name's sources in buffers of the
// bridge's own. When the module answers that call with anything but CKR_OK, which attribute it means
// cannot be told apart, so the caller's template is asked again alone and the name read the exact way.
// `othersRv` is the module's answer for the caller's attributes as it gives it without the name; the
// result is a failure of the call as a whole or of the name's read.
CK_RV ReadWithName(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool kept,
                   std::span<CK_ATTRIBUTE> others, CK_RV& othersRv, std::string& name) {
    othersRv = CKR_OK;
    const auto readOthers = [&] {
        othersRv =
            others.empty() ? CKR_OK : f.C_GetAttributeValue(session, object, others.data(), Count(others));
        return IsAttributeAnswer(othersRv) ? CKR_OK : othersRv;
    };
    unsigned long generation = 0;
    if (std::optional<std::string> cached = CachedName(session, object, generation)) {
        name = std::move(*cached);
        return readOthers();
    }
    constexpr CK_ATTRIBUTE_TYPE kSources[] = {CKA_IXA_CONTAINER_NAME, CKA_ID, CKA_LABEL};
    const std::size_t firstSource = kept ? 0 : 1;
    char buffers[std::size(kSources)][kFirstReadSize];
    std::vector<CK_ATTRIBUTE> all(others.begin(), others.end());
    for (std::size_t i = firstSource; i < std::size(kSources); ++i) {
        all.push_back(CK_ATTRIBUTE{kSources[i], buffers[i], kFirstReadSize});
    }
    const CK_RV rv = f.C_GetAttributeValue(session, object, all.data(), Count(all));
    if (rv == CKR_OK) {
        for (std::size_t i = 0; i < others.size(); ++i) {
            others[i].ulValueLen = all[i].ulValueLen;
        }
        std::optional<std::string> found;
        for (std::size_t i = firstSource; i < std::size(kSources) && !found; ++i) {
            const CK_ATTRIBUTE& a = all[others.size() + i - firstSource];
            if (IsMissing(rv, a)) {
                continue;
            }
            if (a.ulValueLen > kFirstReadSize) {
                return CKR_DEVICE_ERROR;
            }
            const std::string_view value(buffers[i], a.ulValueLen);
            if (kSources[i] == CKA_IXA_CONTAINER_NAME) {
                found = std::string(value);
            } else if (!value.empty()) {
                found = kSources[i] == CKA_ID ? NameFromId(value) : NameFromLabel(value);
            }
        }
        name = found ? std::move(*found) : NameFromHandle(object);
    } else if (!IsAttributeAnswer(rv)) {
        return rv;
    } else {
        if (const CK_RV r = readOthers(); r != CKR_OK) {
            return r;
        }
        if (const CK_RV r = ContainerNameOf(f, session, object, kept, name); r != CKR_OK) {
            return r;
        }
    }
    RememberName(session, object, name, generation);
    return CKR_OK;
}

// A template in which the container name is written as the CKA_ID that reads back as it. The
// attributes point into the caller's template and into `id`, which must outlive the result.
CK_RV NamesAsId(std::span<const CK_ATTRIBUTE> tmpl, std::vector<CK_ATTRIBUTE>& out, std::string& id) {
    std::optional<std::string> name;
    out.clear();
    for (const CK_ATTRIBUTE& a : tmpl) {
        if (IsName(a)) {
            if (a.pValue == nullptr && a.ulValueLen != 0) {
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            const std::string value = ValueOf(a);
            if (name && *name != value) {
                return CKR_TEMPLATE_INCONSISTENT;
            }
            name = value;
        } else if (a.type != CKA_ID) {
            out.push_back(a);
        }
    }
    if (!name) {
        out.assign(tmpl.begin(), tmpl.end());
        return CKR_OK;
    }
    // The name wins over a CKA_ID in the same template: the name is what later searches ask for.
    const std::optional<std::string> derived = IdFromName(*name);
    if (!derived) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    id = *derived;
    out.push_back(CK_ATTRIBUTE{CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())});
    return CKR_OK;
}

// Runs `call` with the templates as given, unless they hold the container name and the session's module
// keeps none: then with the name written as CKA_ID, so the module never sees the attribute. (Sending it
// first and rewriting after a refusal is no option: a module may leave a half-made object behind when it
// refuses a template.)
template <std::size_t N, class Call>
CK_RV WithNames(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, const std::span<CK_ATTRIBUTE> (&templates)[N],
                Call&& call) {
    bool named = false;
    for (const auto& t : templates) {
        named |= HoldsName(t);
    }
    bool kept = true;
    if (named) {
        if (const CK_RV rv = KeepsNames(f, session, kept); rv != CKR_OK) {
            return rv;
        }
    }
    if (kept) {
        const CK_RV rv = call(templates);
        NoteSessionAnswer(session, rv);
        return rv;
    }
    std::vector<CK_ATTRIBUTE> rewritten[N];
    std::string ids[N];
    std::span<CK_ATTRIBUTE> spans[N];
    for (std::size_t i = 0; i < N; ++i) {
        if (const CK_RV r = NamesAsId(templates[i], rewritten[i], ids[i]); r != CKR_OK) {
            return r;
        }
        spans[i] = rewritten[i];
    }
    const CK_RV rv = call(spans);
    NoteSessionAnswer(session, rv);
    return rv;
}

// --- searches answered by the bridge -----------------------------------------------------------

struct Search {
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t next = 0;
};

struct Searches {
    std::mutex mutex;
    std::map<CK_SESSION_HANDLE, Search> bySession;
};

Searches& TheSearches() {
    static Searches searches;
    return searches;
}

bool HasSearch(CK_SESSION_HANDLE session) {
    Searches& s = TheSearches();
    std::lock_guard lock(s.mutex);
    return s.bySession.contains(session);
}

} // namespace

void ForgetCachedNames(CK_SESSION_HANDLE session) {
    NameCache& c = TheNames();
    std::lock_guard lock(c.mutex);
    ++c.generation;
    std::erase_if(c.names, [&](const auto& entry) { return entry.first.first == session; });
}

void ForgetCachedNames() {
    NameCache& c = TheNames();
    std::lock_guard lock(c.mutex);
    ++c.generation;
    c.names.clear();
}

void ForgetSearches() {
    Searches& s = TheSearches();
    std::lock_guard lock(s.mutex);
    s.bySession.clear();
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    return WithTarget([&](CK_FUNCTION_LIST& f) -> CK_RV {
        const std::span<CK_ATTRIBUTE> all = Span(tmpl, count);
        if (!HoldsName(all)) {
            return f.C_GetAttributeValue(session, object, tmpl, count);
        }
        // The module answers for its own attributes in the caller's buffers; the names come after.
        std::vector<CK_ATTRIBUTE> others;
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (!IsName(all[i])) {
                others.push_back(all[i]);
                positions.push_back(i);
            }
        }
        bool kept = false;
        if (const CK_RV rv = KeepsNames(f, session, kept); rv != CKR_OK) {
            return rv;
        }
        CK_RV rv = CKR_OK;
        std::string name;
        if (const CK_RV r = ReadWithName(f, session, object, kept, others, rv, name); r != CKR_OK) {
            NoteSessionAnswer(session, r);
            return r;
        }
        for (std::size_t i = 0; i < others.size(); ++i) {
            all[positions[i]].ulValueLen = others[i].ulValueLen;
        }
        CK_RV nameRv = CKR_OK;
        for (CK_ATTRIBUTE& a : all) {
            if (!IsName(a)) {
                continue;
            }
            if (a.pValue == nullptr) {
                a.ulValueLen = name.size();
            } else if (a.ulValueLen < name.size()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                nameRv = CKR_BUFFER_TOO_SMALL;
            } else {
                std::memcpy(a.pValue, name.data(), name.size());
                a.ulValueLen = name.size();
            }
        }
        return rv != CKR_OK ? rv : nameRv;
    });
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    return WithTarget([&](CK_FUNCTION_LIST& f) {
        const std::span<CK_ATTRIBUTE> templates[] = {Span(tmpl, count)};
        const CK_RV rv = WithNames(f, session, templates, [&](const std::span<CK_ATTRIBUTE>(&t)[1]) {
            return f.C_SetAttributeValue(session, object, Data(t[0]), Count(t[0]));
        });
        // Even a refused change may have changed some attributes.
        ForgetObjectName(object);
        return rv;
    });
}

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    return WithTarget([&](CK_FUNCTION_LIST& f) {
        const std::span<CK_ATTRIBUTE> templates[] = {Span(tmpl, count)};
        const CK_RV rv = WithNames(f, session, templates, [&](const std::span<CK_ATTRIBUTE>(&t)[1]) {
            return f.C_CreateObject(session, Data(t[0]), Count(t[0]), object);
        });
        if (rv == CKR_OK && object != nullptr) {
            ForgetObjectName(*object);
        }
        return rv;
    });
}

CK_RV CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                 CK_OBJECT_HANDLE_PTR copy) {
    return WithTarget([&](CK_FUNCTION_LIST& f) {
        const std::span<CK_ATTRIBUTE> templates[] = {Span(tmpl, count)};
        const CK_RV rv = WithNames(f, session, templates, [&](const std::span<CK_ATTRIBUTE>(&t)[1]) {
            return f.C_CopyObject(session, object, Data(t[0]), Count(t[0]), copy);
        });
        if (rv == CKR_OK && copy != nullptr) {
            ForgetObjectName(*copy);
        }
        return rv;
    });
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    return WithTarget([&](CK_FUNCTION_LIST& f) {
        const std::span<CK_ATTRIBUTE> templates[] = {Span(publicTemplate, publicCount),
                                                     Span(privateTemplate, privateCount)};
        const CK_RV rv = WithNames(f, session, templates, [&](const std::span<CK_ATTRIBUTE>(&t)[2]) {
            return f.C_GenerateKeyPair(session, mechanism, Data(t[0]), Count(t[0]), Data(t[1]), Count(t[1]),
                                       publicKey, privateKey);
        });
        if (rv == CKR_OK && publicKey != nullptr && privateKey != nullptr) {
            ForgetObjectName(*publicKey);
            ForgetObjectName(*privateKey);
        }
        return rv;
    });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    return WithTarget([&](CK_FUNCTION_LIST& f) -> CK_RV {
        if (HasSearch(session)) {
            return CKR_OPERATION_ACTIVE;
        }
        const std::span<CK_ATTRIBUTE> all = Span(tmpl, count);
        if (!HoldsName(all)) {
            return f.C_FindObjectsInit(session, tmpl, count);
        }
        std::vector<CK_ATTRIBUTE> rest;
        std::vector<std::string> wanted;
        for (const CK_ATTRIBUTE& a : all) {
            if (IsName(a)) {
                if (a.pValue == nullptr && a.ulValueLen != 0) {
                    return CKR_ARGUMENTS_BAD;
                }
                wanted.push_back(ValueOf(a));
            } else {
                rest.push_back(a);
            }
        }
        bool kept = false;
        CK_RV rv = KeepsNames(f, session, kept);
        if (rv != CKR_OK) {
            return rv;
        }
        // The module's search runs to its end here; the names are then read outside any search.
        rv = f.C_FindObjectsInit(session, rest.empty() ? nullptr : rest.data(), Count(rest));
        if (rv != CKR_OK) {
            return rv;
        }
        std::vector<CK_OBJECT_HANDLE> candidates;
        CK_OBJECT_HANDLE chunk[64];
        for (CK_ULONG n = 0;;) {
            if ((rv = f.C_FindObjects(session, chunk, std::size(chunk), &n)) != CKR_OK) {
                f.C_FindObjectsFinal(session);
                return rv;
            }
            if (n == 0) {
                break;
            }
            candidates.insert(candidates.end(), chunk, chunk + std::min<CK_ULONG>(n, std::size(chunk)));
        }
        if ((rv = f.C_FindObjectsFinal(session)) != CKR_OK) {
            return rv;
        }
        Search search;
        for (const CK_OBJECT_HANDLE object : candidates) {
            std::string name;
            CK_RV ignored = CKR_OK;
            if (ReadWithName(f, session, object, kept, {}, ignored, name) != CKR_OK) {
                continue;
            }
            if (std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return w == name; })) {
                search.found.push_back(object);
            }
        }
        Searches& s = TheSearches();
        std::lock_guard lock(s.mutex);
        s.bySession[session] = std::move(search);
        return CKR_OK;
    });
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR found) {
    return WithTarget([&](CK_FUNCTION_LIST& f) -> CK_RV {
        {
            Searches& s = TheSearches();
            std::lock_guard lock(s.mutex);
            const auto it = s.bySession.find(session);
            if (it != s.bySession.end()) {
                if (objects == nullptr || found == nullptr) {
                    return CKR_ARGUMENTS_BAD;
                }
                Search& search = it->second;
                const std::size_t n = std::min<std::size_t>(max, search.found.size() - search.next);
                std::copy_n(search.found.begin() + search.next, n, objects);
                search.next += n;
                *found = n;
                return CKR_OK;
            }
        }
        return f.C_FindObjects(session, objects, max, found);
    });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
    return WithTarget([&](CK_FUNCTION_LIST& f) -> CK_RV {
        {
            Searches& s = TheSearches();
            std::lock_guard lock(s.mutex);
            if (s.bySession.erase(session) != 0) {
                return CKR_OK;
            }
        }
        return f.C_FindObjectsFinal(session);
    });
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    return WithTarget([&](CK_FUNCTION_LIST& f) {
        const CK_RV rv = f.C_DestroyObject(session, object);
        ForgetObjectName(object);
        return rv;
    });
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
    return WithTarget([&](CK_FUNCTION_LIST& f) {
        const CK_RV rv = f.C_CloseSession(session);
        if (rv == CKR_OK) {
            Searches& s = TheSearches();
            std::lock_guard lock(s.mutex);
            s.bySession.erase(session);
        }
        if (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID) {
            ForgetNameSession(session);
            ForgetCachedNames(session);
        }
        return rv;
    });
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
    return WithTarget([&](CK_FUNCTION_LIST& f) {
        const CK_RV rv = f.C_CloseAllSessions(slot);
        if (rv != CKR_OK) {
            return rv;
        }
        ForgetNameSessions(slot);
        // Names are not kept by slot: all of them go, and are read again at the next use.
        ForgetCachedNames();
        // The bridge does not know which sessions were on the slot; the module does.
        std::vector<CK_SESSION_HANDLE> sessions;
        {
            Searches& s = TheSearches();
            std::lock_guard lock(s.mutex);
            for (const auto& entry : s.bySession) {
                sessions.push_back(entry.first);
            }
        }
        for (const CK_SESSION_HANDLE session : sessions) {
            CK_SESSION_INFO info{};
            if (f.C_GetSessionInfo(session, &info) == CKR_SESSION_HANDLE_INVALID) {
                Searches& s = TheSearches();
                std::lock_guard lock(s.mutex);
                s.bySession.erase(session);
            }
        }
        return rv;
    });
}

} // namespace bridge
