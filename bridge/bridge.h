// The bridge's own state and the entries it answers itself; entry.cpp holds the tables and forwards
// everything else to the module unchanged.
//
// The module is loaded by C_Initialize and unloaded by C_Finalize, so each initialisation reads the
// `bridge_module` setting anew. The bridge's state has its own lock; apart from loading and unloading,
// no module call is made while it is held, so the module's own locking orders concurrent callers.
#pragma once

#include "p11/guard.h"
#include "token/middleware_abi.h"

#include <string>

namespace bridge {

// The module named by IXA_BRIDGE_MODULE, else by bridge_module in the settings file, else p11-kit's
// proxy module.
std::string ModuleName();

// The module's table while the bridge is initialised, null otherwise.
CK_FUNCTION_LIST* Target();

// Runs `f` with the module's table, or answers CKR_CRYPTOKI_NOT_INITIALIZED.
template <class F> CK_RV WithTarget(F&& f) noexcept {
    return p11::Guard([&] {
        CK_FUNCTION_LIST* target = Target();
        return target != nullptr ? f(*target) : CKR_CRYPTOKI_NOT_INITIALIZED;
    });
}

// Which PIN was last refused through the bridge: the counter entry answers for that one.
enum class PinKind { User, So };
void NoteRefusedPin(PinKind pin);
PinKind LastRefusedPin();

// Searches the bridge answers itself (those whose template holds the container name), by session.
void ForgetSearches();

// objects.cpp: the container names read, kept per session and object until the object is changed or
// destroyed through the bridge or the session ends; the first drops a session's names, the second all.
void ForgetCachedNames(CK_SESSION_HANDLE session);
void ForgetCachedNames();

// name_support.cpp: whether the module keeps the container-name attribute for the session's token
// (`kept`), learned once per token without writing to it. Fails only as the session's own calls would.
CK_RV KeepsNames(CK_FUNCTION_LIST& f, CK_SESSION_HANDLE session, bool& kept);
// What the bridge learned of a session is dropped when the session ends: through the bridge, by the
// module's answer to a call on it, with its slot, or with the module.
void NoteSessionAnswer(CK_SESSION_HANDLE session, CK_RV rv);
void ForgetNameSession(CK_SESSION_HANDLE session);
void ForgetNameSessions(CK_SLOT_ID slot);
void ForgetNameSupport();

CK_RV Initialize(CK_VOID_PTR args);
CK_RV Finalize(CK_VOID_PTR reserved);

// objects.cpp: the container-name attribute in standard terms.
CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count);
CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count);
CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object);
CK_RV CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                 CK_OBJECT_HANDLE_PTR copy);
CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);
CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR found);
CK_RV FindObjectsFinal(CK_SESSION_HANDLE session);
CK_RV CloseSession(CK_SESSION_HANDLE session);
CK_RV CloseAllSessions(CK_SLOT_ID slot);

// pins.cpp: logins and PIN changes are watched for refusals; the vendor entries in standard calls.
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length);
CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength);
CK_RV InitTokenFromBlock(CK_SLOT_ID slot, TokenInitParams* params);
CK_RV SetTokenLabel(CK_SLOT_ID slot, CK_ULONG mode, void* reserved1, void* reserved2, const char* label);
CK_RV GetPinCounters(CK_SLOT_ID slot, PinCounters* counters);

} // namespace bridge
