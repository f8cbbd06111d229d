// Creating, reading, changing, finding and destroying objects.
#include "softtoken/module.h"
#include "softtoken/object_rules.h"

#include <cstring>

namespace softtoken {
namespace {

// ReadWrite includes reading; no value stands for writing alone. None also hides the object from
// lookups and searches.
enum class Access { None, Read, ReadWrite };

// What a session may do with an object, by session state and kind of object: the standard's table of
// read/write access, as it stands.
struct AccessRow {
    CK_STATE state;
    Access publicSessionObject;
    Access privateSessionObject;
    Access publicTokenObject;
    Access privateTokenObject;
};

// Read appears only in the token object columns: a read-only session may still change session
// objects. With CKS_RO_USER_FUNCTIONS, for instance, a private session object is ReadWrite while a
// private token object is just Read. The security officer gets None for private objects of both
// kinds.
constexpr AccessRow kAccessTable[] = {
    {CKS_RO_PUBLIC_SESSION, Access::ReadWrite, Access::None, Access::Read, Access::None},
    {CKS_RW_PUBLIC_SESSION, Access::ReadWrite, Access::None, Access::ReadWrite, Access::None},
    {CKS_RO_USER_FUNCTIONS, Access::ReadWrite, Access::ReadWrite, Access::Read, Access::Read},
    {CKS_RW_USER_FUNCTIONS, Access::ReadWrite, Access::ReadWrite, Access::ReadWrite, Access::ReadWrite},
    {CKS_RW_SO_FUNCTIONS, Access::ReadWrite, Access::None, Access::ReadWrite, Access::None},
};

Access AccessTo(CK_STATE state, bool isToken, bool isPrivate) {
    for (const AccessRow& row : kAccessTable) {
        if (row.state == state) {
            if (isToken) {
                return isPrivate ? row.privateTokenObject : row.publicTokenObject;
            }
            return isPrivate ? row.privateSessionObject : row.publicSessionObject;
        }
    }
    // A state without a row gets no access, so a state added later stays shut out until the table
    // names it.
    return Access::None;
}

} // namespace

// The two refusals tell the caller what is in the way. A public token object in a read-only public
// session gives CKR_SESSION_READ_ONLY, since reading is allowed and only writing is not. A private
// object gives CKR_USER_NOT_LOGGED_IN in a public session, and also while the security officer is
// logged in, because only the user's login opens it.
CK_RV WriteAccess(const Session& session, const Token& token, bool isToken, bool isPrivate) {
    switch (AccessTo(SessionState(session, token), isToken, isPrivate)) {
    case Access::ReadWrite:
        return CKR_OK;
    case Access::Read:
        return CKR_SESSION_READ_ONLY;
    case Access::None:
        break;
    }
    return CKR_USER_NOT_LOGGED_IN;
}

namespace {

// A token object is measured in its stored form. A session object has no such form, so its size is
// the 8 bytes plus encoded attributes that CreateObject also reckons with for a token object.
std::uint64_t ObjectSize(const ObjectView& view, const Token& token) {
    if (view.isToken) {
        if (const StoredObject* object = token.FindStored(view.uid)) {
            return StoredObjectSize(*object);
        }
    }
    return 8 + EncodedAttributesSize(*view.attributes);
}

} // namespace

bool HasRoom(const RecordEdit& r, bool isPrivate, std::uint64_t size, std::uint64_t replacing) {
    const std::uint64_t used = r.current().Used(isPrivate);
    const std::uint64_t total = isPrivate ? r.privateMemory : r.publicMemory;
    // With 1000 bytes in total and 900 used, replacing 200 by 250 gives 950 and fits, while a new
    // object of 250 gives 1150 and does not. `replacing` must already be counted in `used` for the
    // same memory, or the unsigned subtraction wraps around.
    return used - replacing + size <= total;
}

namespace {

// Every wanted attribute must be present and equal byte for byte. An empty template has nothing to
// fail on and so matches each object it is tried against.
bool Matches(const Attributes& object, const Attributes& wanted) {
    for (const auto& [type, value] : wanted) {
        auto it = object.find(type);
        // A hidden value never matches, so a search cannot be used to guess it.
        if (it == object.end() || it->second != value || !IsRevealable(object, type)) {
            return false;
        }
    }
    return true;
}

} // namespace

// An unknown handle, one from another slot, a vanished object and one the session may not see all
// give the same code, so a caller cannot learn from it that a hidden private object exists. `view`
// is written only on success.
CK_RV VisibleObject(ModuleState& m, const Session& session, const Token& token, CK_OBJECT_HANDLE object,
                    ObjectView& view) {
    const std::optional<ObjectKey> key = m.sessions.Resolve(object);
    if (!key || key->slot != session.slot) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    const std::optional<ObjectView> found = token.Find(key->uid);
    if (!found || found->attributes == nullptr ||
        AccessTo(SessionState(session, token), found->isToken, found->isPrivate) == Access::None) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    view = *found;
    return CKR_OK;
}

namespace {

// What the entries on one object start from: `session`, `token` and `view` are set when `rv` is CKR_OK.
struct ObjectUse {
    CK_RV rv = CKR_OK;
    Session* session = nullptr;
    Token* token = nullptr;
    ObjectView view{};
};

// The session comes first, because catching up may close it or change which objects the token
// holds; the object is then looked up in that newer view. A failure of either step ends up in
// `rv`, so callers test one code.
ObjectUse UseObject(ModuleState& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object,
                    CatchUp catchUp = CatchUp::Memory) {
    const auto [lookup, session, token] = UseSession(m, handle, catchUp);
    if (lookup != CKR_OK) {
        return {lookup};
    }
    ObjectUse use{CKR_OK, session, token};
    use.rv = VisibleObject(m, *session, *token, object, use.view);
    return use;
}

} // namespace

CK_RV CreateObject(ModuleState& m, CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    const auto [lookup, session, token] = UseSession(m, handle, CatchUp::Files);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (object == nullptr || (tmpl == nullptr && count != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    Attributes attributes;
    // The template is turned into the full attribute set before the access check, because that
    // check depends on the CKA_TOKEN and CKA_PRIVATE values found in the result.
    if (CK_RV rv = BuildObject(tmpl, count, token->login() == LoginKind::So, attributes); rv != CKR_OK) {
        return rv;
    }
    const bool isToken = GetBool(attributes, CKA_TOKEN, false);
    const bool isPrivate = GetBool(attributes, CKA_PRIVATE, false);
    if (CK_RV rv = WriteAccess(*session, *token, isToken, isPrivate); rv != CKR_OK) {
        return rv;
    }
    std::uint64_t uid = 0;
    if (isToken) {
        const Bytes& tokenKey = token->tokenKey();
        const std::uint64_t size = 8 + EncodedAttributesSize(attributes);
        CK_RV rv = token->Mutate(session->generation, [&](RecordEdit& r) -> Change {
            // Room and uid are checked against the record being edited, not against what was known
            // before Mutate, so objects added by another process count too. Token objects take
            // uids below kFirstSessionUid; once the next one would reach that value, creation
            // fails as if memory were full.
            if (!HasRoom(r, isPrivate, size, 0) || r.nextUid >= kFirstSessionUid) {
                return CKR_DEVICE_MEMORY;
            }
            uid = r.nextUid++;
            r.Put(MakeStoredObject(r, uid, attributes, tokenKey));
            return CKR_OK;
        });
        if (rv != CKR_OK) {
            return rv;
        }
    } else {
        // The object is tied to `handle`: CloseSession removes it together with the session that
        // made it.
        uid = token->AddSessionObject(handle, std::move(attributes));
    }
    *object = m.sessions.HandleFor(ObjectKey{session->slot, uid});
    return CKR_OK;
}

CK_RV DestroyObject(ModuleState& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object) {
    const auto [lookup, session, token, view] = UseObject(m, handle, object, CatchUp::Files);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (CK_RV rv = WriteAccess(*session, *token, view.isToken, view.isPrivate); rv != CKR_OK) {
        return rv;
    }
    // An object without CKA_DESTROYABLE counts as destroyable; only an explicit false forbids it.
    if (!GetBool(*view.attributes, CKA_DESTROYABLE, true)) {
        return CKR_ACTION_PROHIBITED;
    }
    if (view.isToken) {
        CK_RV rv = token->Mutate(session->generation, [&](RecordEdit& r) -> Change {
            if (r.current().Find(view.uid) == nullptr) {
                return CKR_OBJECT_HANDLE_INVALID; // another process destroyed it first
            }
            r.Remove(view.uid);
            return CKR_OK;
        });
        // If another process was first, the object is gone all the same, so its handle is
        // forgotten below and the caller still gets CKR_OBJECT_HANDLE_INVALID. After any other
        // failure the handle is kept.
        if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) {
            return rv;
        }
        m.sessions.ForgetObject(ObjectKey{session->slot, view.uid});
        return rv;
    }
    token->RemoveSessionObject(view.uid);
    m.sessions.ForgetObject(ObjectKey{session->slot, view.uid});
    return CKR_OK;
}

CK_RV GetObjectSize(ModuleState& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    const auto [lookup, session, token, view] = UseObject(m, handle, object);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (size == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *size = ObjectSize(view, *token);
    return CKR_OK;
}

// One bad entry does not stop the loop: each entry gets its own length or
// CK_UNAVAILABLE_INFORMATION, and the code returned is that of the last entry that failed. A
// missing attribute, then a sensitive one, then a good one give CKR_ATTRIBUTE_SENSITIVE, with the
// third value still filled in. Callers must therefore look at each length, not just at the return
// code.
CK_RV GetAttributeValue(ModuleState& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    const auto [lookup, session, token, view] = UseObject(m, handle, object);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (tmpl == nullptr && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    const Attributes& attributes = *view.attributes;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = tmpl[i];
        auto it = attributes.find(a.type);
        if (it == attributes.end()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (!IsRevealable(attributes, a.type)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_SENSITIVE;
        } else if (a.pValue == nullptr) {
            // A null buffer asks for the size only and is no error.
            a.ulValueLen = it->second.size();
        } else if (a.ulValueLen >= it->second.size()) {
            // For a 256-byte value, a buffer of 300 receives 256 bytes and its length becomes 256;
            // a buffer of 128 receives nothing and is marked unavailable. The test for empty keeps
            // memcpy from being given a null source, which is undefined even for zero bytes.
            if (!it->second.empty()) {
                std::memcpy(a.pValue, it->second.data(), it->second.size());
            }
            a.ulValueLen = it->second.size();
        } else {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        }
    }
    return result;
}

CK_RV SetAttributeValue(ModuleState& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    const auto [lookup, session, token, view] = UseObject(m, handle, object, CatchUp::Files);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (tmpl == nullptr && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (CK_RV rv = WriteAccess(*session, *token, view.isToken, view.isPrivate); rv != CKR_OK) {
        return rv;
    }
    const bool so = token->login() == LoginKind::So;
    if (!view.isToken) {
        // Changes go to a copy, so a template that fails halfway leaves the object as it was.
        Attributes changed = *view.attributes;
        if (CK_RV rv = ApplyChanges(changed, tmpl, count, so); rv != CKR_OK) {
            return rv;
        }
        token->ReplaceSessionObject(view.uid, std::move(changed));
        return CKR_OK;
    }
    const Bytes& tokenKey = token->tokenKey();
    return token->Mutate(session->generation, [&](RecordEdit& r) -> Change {
        // Start from the newest version, which another process may have written since.
        const std::optional<ObjectView> fresh = token->Find(view.uid);
        const StoredObject* stored = r.current().Find(view.uid);
        // The attributes to change come from `fresh`, the memory kind and old size from `stored`;
        // both must still be there, as the object may have been destroyed elsewhere since
        // UseObject found it.
        if (!fresh || fresh->attributes == nullptr || stored == nullptr) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
        Attributes changed = *fresh->attributes;
        if (CK_RV rv = ApplyChanges(changed, tmpl, count, so); rv != CKR_OK) {
            return rv;
        }
        const std::uint64_t size = 8 + EncodedAttributesSize(changed);
        // The old version's size is given back first, so an object can be changed in a nearly full
        // memory as long as it does not outgrow the space left.
        if (!HasRoom(r, stored->isPrivate, size, StoredObjectSize(*stored))) {
            return CKR_DEVICE_MEMORY;
        }
        r.Put(MakeStoredObject(r, view.uid, changed, tokenKey));
        return CKR_OK;
    });
}

CK_RV FindObjectsInit(ModuleState& m, CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    const auto [lookup, session, token] = UseSession(m, handle, CatchUp::Files);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (tmpl == nullptr && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (session->find.active) {
        return CKR_OPERATION_ACTIVE;
    }
    Attributes wanted;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].pValue == nullptr && tmpl[i].ulValueLen != 0) {
            return CKR_ARGUMENTS_BAD;
        }
        // The length comes from the caller, so it is bounded before ToBytes copies that many
        // bytes. If a type occurs twice in the template, the later value replaces the earlier one.
        if (tmpl[i].ulValueLen > kMaxValueSize) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        wanted[tmpl[i].type] = ToBytes(tmpl[i].pValue, tmpl[i].ulValueLen);
    }
    const CK_STATE state = SessionState(*session, *token);
    FindOperation find;
    find.active = true;
    // The search is done in full here and kept as a list of handles, so objects created afterwards
    // do not show up in it. Objects this session may not see are skipped before their attributes
    // are compared.
    for (const ObjectView& view : token->Objects()) {
        if (view.attributes == nullptr || AccessTo(state, view.isToken, view.isPrivate) == Access::None) {
            continue;
        }
        if (Matches(*view.attributes, wanted)) {
            find.results.push_back(m.sessions.HandleFor(ObjectKey{session->slot, view.uid}));
        }
    }
    // Stored only once complete, so an error above leaves the session without an active search.
    session->find = std::move(find);
    return CKR_OK;
}

CK_RV FindObjects(ModuleState& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR found) {
    const auto [lookup, session, token] = UseSession(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (objects == nullptr || found == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!session->find.active) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    FindOperation& find = session->find;
    CK_ULONG n = 0;
    while (n < max && find.next < find.results.size()) {
        // The position moves on for skipped handles too, but only live ones count towards `max`.
        // With five live results and `max` 2, successive calls give 2, 2, 1 and then 0, which
        // tells the caller the search is used up.
        const CK_OBJECT_HANDLE candidate = find.results[find.next++];
        // Objects destroyed since the search began are left out.
        if (m.sessions.Resolve(candidate)) {
            objects[n++] = candidate;
        }
    }
    *found = n;
    return CKR_OK;
}

CK_RV FindObjectsFinal(ModuleState& m, CK_SESSION_HANDLE handle) {
    const auto [lookup, session, token] = UseSession(m, handle);
    if (lookup != CKR_OK) {
        return lookup;
    }
    if (!session->find.active) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // Drops the results and the position together; until then FindObjectsInit refuses a new search
    // on this session with CKR_OPERATION_ACTIVE.
    session->find = FindOperation{};
    return CKR_OK;
}

} // namespace softtoken
