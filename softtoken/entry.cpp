// The C boundary: the two exported entry points, the function tables, and one small wrapper per entry.
// No exception leaves this file and nothing in it ends the host process; every entry takes the module's
// lock, so the module may be called from several threads.
#include "p11/entries.h"
#include "p11/guard.h"
#include "softtoken/module.h"

#include <type_traits>
#include <utility>

using namespace softtoken;
using p11::Guard;

namespace {

// Runs an operation of an initialised module under its lock.
template <class F> CK_RV Run(F&& f) noexcept {
    // Run is noexcept, so an exception that got past Guard would end the process; everything that
    // can throw therefore stays inside this lambda. The lambda declares no return type, so the
    // error constant and the result of f have to be of the same type, which is why operations
    // return a plain CK_RV.
    return Guard([&] {
        ModuleState& m = TheModule();
        // One lock covers both the check below and the operation, so C_Finalize cannot slip in
        // between them. A lock_guard cannot be handed on or released early; the entries that have
        // to let go of the mutex while they work use a unique_lock of their own instead of Run.
        std::lock_guard<std::mutex> lock(m.mutex);
        if (!IsInitialized(m)) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        return f(m);
    });
}

// The primary template is only declared. Fn defaults to the type of the table member, with the
// reference and const that come from the member access stripped, so that it matches the
// function-pointer specialisation below. A member of any other type finds no definition and does
// not build.
template <auto Member, class Fn = std::remove_cvref_t<decltype(std::declval<CK_FUNCTION_LIST&>().*Member)>>
struct NotSupported;

// An entry the token does not offer, whatever its parameters. It still answers in the standard's order:
// an uninitialised module first.
template <auto Member, class... A> struct NotSupported<Member, CK_RV (*)(A...)> {
    // The parameters are unpacked from the member's own type, so Call fits its place in the table
    // exactly. They stay unnamed because no argument is looked at, not even for null.
    static CK_RV Call(A...) {
        return Run([](ModuleState&) { return CKR_FUNCTION_NOT_SUPPORTED; });
    }
};

// The entries the token lacks. The table takes ST_<Name> for every entry, so an entry that is neither
// here nor answered below does not build.
#define ST_NOT_SUPPORTED(Name) constexpr auto ST_##Name = &NotSupported<&CK_FUNCTION_LIST::C_##Name>::Call;
// This line, for instance, defines ST_GetOperationState as the address of
// NotSupported<&CK_FUNCTION_LIST::C_GetOperationState>::Call. The names are constexpr because
// MakeFunctionList reads them at compile time.
ST_NOT_SUPPORTED(GetOperationState)
ST_NOT_SUPPORTED(SetOperationState)
ST_NOT_SUPPORTED(CopyObject)
ST_NOT_SUPPORTED(EncryptInit)
ST_NOT_SUPPORTED(Encrypt)
ST_NOT_SUPPORTED(EncryptUpdate)
ST_NOT_SUPPORTED(EncryptFinal)
ST_NOT_SUPPORTED(DecryptInit)
ST_NOT_SUPPORTED(Decrypt)
ST_NOT_SUPPORTED(DecryptUpdate)
ST_NOT_SUPPORTED(DecryptFinal)
ST_NOT_SUPPORTED(DigestInit)
ST_NOT_SUPPORTED(Digest)
ST_NOT_SUPPORTED(DigestUpdate)
ST_NOT_SUPPORTED(DigestKey)
ST_NOT_SUPPORTED(DigestFinal)
ST_NOT_SUPPORTED(SignRecoverInit)
ST_NOT_SUPPORTED(SignRecover)
ST_NOT_SUPPORTED(VerifyRecoverInit)
ST_NOT_SUPPORTED(VerifyRecover)
ST_NOT_SUPPORTED(DigestEncryptUpdate)
ST_NOT_SUPPORTED(DecryptDigestUpdate)
ST_NOT_SUPPORTED(SignEncryptUpdate)
ST_NOT_SUPPORTED(DecryptVerifyUpdate)
ST_NOT_SUPPORTED(GenerateKey)
ST_NOT_SUPPORTED(WrapKey)
ST_NOT_SUPPORTED(UnwrapKey)
ST_NOT_SUPPORTED(DeriveKey)
#undef ST_NOT_SUPPORTED

CK_RV ST_Initialize(CK_VOID_PTR args) {
    // Run cannot be used here, since it turns away a module that is not initialised yet.
    // Initialize looks at that state itself, under the same lock.
    return Guard([&] {
        ModuleState& m = TheModule();
        std::lock_guard<std::mutex> lock(m.mutex);
        return Initialize(m, args);
    });
}

// Written out instead of going through Run because Finalize waits on a condition variable and
// needs a unique_lock it can release. With a lock held throughout, the threads it waits for could
// never get the mutex back to leave.
CK_RV ST_Finalize(CK_VOID_PTR reserved) {
    return Guard([&] {
        ModuleState& m = TheModule();
        std::unique_lock<std::mutex> lock(m.mutex);
        if (!IsInitialized(m)) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        return Finalize(m, lock, reserved);
    });
}

// As with each entry built on Run, the state of the module is checked before the arguments: a null
// info on an uninitialised module gives CKR_CRYPTOKI_NOT_INITIALIZED, not CKR_ARGUMENTS_BAD.
CK_RV ST_GetInfo(CK_INFO_PTR info) {
    return Run([&](ModuleState& m) { return GetInfo(m, info); });
}

// count goes both ways: it brings the room in list and takes back the number of slots. A null list
// asks for the number alone.
CK_RV ST_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    return Run([&](ModuleState& m) { return GetSlotList(m, present, list, count); });
}

CK_RV ST_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    return Run([&](ModuleState& m) { return GetSlotInfo(m, slot, info); });
}

CK_RV ST_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return Run([&](ModuleState& m) { return GetTokenInfo(m, slot, info); });
}

CK_RV ST_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    return Run([&](ModuleState& m) { return GetMechanismList(m, slot, list, count); });
}

CK_RV ST_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return Run([&](ModuleState& m) { return GetMechanismInfo(m, slot, type, info); });
}

// The PIN comes with a length and needs no terminator. The label has no length parameter because
// the standard fixes it at 32 blank-padded bytes, and InitToken reads exactly that many.
CK_RV ST_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
    return Run([&](ModuleState& m) { return InitToken(m, slot, pin, pinLen, label); });
}

CK_RV ST_InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
    return Run([&](ModuleState& m) { return InitPIN(m, session, pin, pinLen); });
}

CK_RV ST_SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                CK_ULONG newLen) {
    return Run([&](ModuleState& m) { return SetPIN(m, session, oldPin, oldLen, newPin, newLen); });
}

CK_RV ST_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                     CK_SESSION_HANDLE_PTR session) {
    return Run([&](ModuleState& m) { return OpenSession(m, slot, flags, application, notify, session); });
}

CK_RV ST_CloseSession(CK_SESSION_HANDLE session) {
    return Run([&](ModuleState& m) { return CloseSessionEntry(m, session); });
}

CK_RV ST_CloseAllSessions(CK_SLOT_ID slot) {
    return Run([&](ModuleState& m) { return CloseAllSessions(m, slot); });
}

CK_RV ST_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    return Run([&](ModuleState& m) { return GetSessionInfo(m, session, info); });
}

// Run keeps the module's lock until Login returns, so the other locked entries wait for as long as
// the login takes.
CK_RV ST_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
    return Run([&](ModuleState& m) { return Login(m, session, user, pin, pinLen); });
}

CK_RV ST_Logout(CK_SESSION_HANDLE session) {
    return Run([&](ModuleState& m) { return Logout(m, session); });
}

CK_RV ST_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR object) {
    return Run([&](ModuleState& m) { return CreateObject(m, session, tmpl, count, object); });
}

CK_RV ST_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    return Run([&](ModuleState& m) { return DestroyObject(m, session, object); });
}

CK_RV ST_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    return Run([&](ModuleState& m) { return GetObjectSize(m, session, object, size); });
}

CK_RV ST_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                           CK_ULONG count) {
    return Run([&](ModuleState& m) { return GetAttributeValue(m, session, object, tmpl, count); });
}

CK_RV ST_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                           CK_ULONG count) {
    return Run([&](ModuleState& m) { return SetAttributeValue(m, session, object, tmpl, count); });
}

CK_RV ST_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    return Run([&](ModuleState& m) { return FindObjectsInit(m, session, tmpl, count); });
}

CK_RV ST_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                     CK_ULONG_PTR found) {
    return Run([&](ModuleState& m) { return FindObjects(m, session, objects, max, found); });
}

CK_RV ST_FindObjectsFinal(CK_SESSION_HANDLE session) {
    return Run([&](ModuleState& m) { return FindObjectsFinal(m, session); });
}

CK_RV ST_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return Run([&](ModuleState& m) { return SignInit(m, session, mechanism, key); });
}

// signatureLen is a pointer here because the standard has it carry the buffer size in and the
// signature length out. ST_Verify takes the length by value, as it only reads the signature.
CK_RV ST_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
              CK_ULONG_PTR signatureLen) {
    return Run([&](ModuleState& m) { return Sign(m, session, data, dataLen, signature, signatureLen); });
}

CK_RV ST_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) {
    return Run([&](ModuleState& m) { return SignUpdate(m, session, part, partLen); });
}

CK_RV ST_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) {
    return Run([&](ModuleState& m) { return SignFinal(m, session, signature, signatureLen); });
}

CK_RV ST_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return Run([&](ModuleState& m) { return VerifyInit(m, session, mechanism, key); });
}

CK_RV ST_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
                CK_ULONG signatureLen) {
    return Run([&](ModuleState& m) { return Verify(m, session, data, dataLen, signature, signatureLen); });
}

CK_RV ST_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) {
    return Run([&](ModuleState& m) { return VerifyUpdate(m, session, part, partLen); });
}

CK_RV ST_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLen) {
    return Run([&](ModuleState& m) { return VerifyFinal(m, session, signature, signatureLen); });
}
// Takes the lock as Run does; the operation lets go of it while the key is made.
CK_RV ST_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                         CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                         CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                         CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    // The check for an initialised module holds only as long as the lock does. Once the operation
    // has released the mutex and taken it again, the module may have been finalised meanwhile, so
    // nothing learnt here can be relied on after that point.
    return Guard([&] {
        ModuleState& m = TheModule();
        std::unique_lock<std::mutex> lock(m.mutex);
        if (!IsInitialized(m)) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        return GenerateKeyPair(m, lock, session, mechanism, publicTemplate, publicCount, privateTemplate,
                               privateCount, publicKey, privateKey);
    });
}

CK_RV ST_SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seedLen) {
    return Run([&](ModuleState& m) { return SeedRandom(m, session, seed, seedLen); });
}

CK_RV ST_GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG len) {
    return Run([&](ModuleState& m) { return GenerateRandom(m, session, out, len); });
}

// Functions that ran in parallel with the application are a thing of the past; the standard gives this
// answer.
CK_RV ST_GetFunctionStatus(CK_SESSION_HANDLE) {
    // Going through Run keeps the standard's order of answers: CKR_CRYPTOKI_NOT_INITIALIZED comes
    // first, and this code only from an initialised module.
    return Run([](ModuleState&) { return CKR_FUNCTION_NOT_PARALLEL; });
}
CK_RV ST_CancelFunction(CK_SESSION_HANDLE) {
    return Run([](ModuleState&) { return CKR_FUNCTION_NOT_PARALLEL; });
}

CK_RV ST_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    // A blocking wait may last indefinitely, so it needs a unique_lock that the condition variable
    // can release between polls. Under Run's lock_guard it would shut out the other entries,
    // C_Finalize among them.
    return Guard([&] {
        ModuleState& m = TheModule();
        std::unique_lock<std::mutex> lock(m.mutex);
        if (!IsInitialized(m)) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        return WaitForSlotEvent(m, lock, flags, slot, reserved);
    });
}

// The auxiliary entries follow the same rules as the standard ones: the module must be initialised
// and its lock is held throughout.
CK_RV AUX_InitToken(CK_SLOT_ID slot, TokenInitParams* params) {
    return Run([&](ModuleState& m) { return AuxInitToken(m, slot, params); });
}

// The two unnamed pointers are accepted and ignored; they are there so that the signature fits the
// auxiliary table.
CK_RV AUX_SetTokenLabel(CK_SLOT_ID slot, CK_ULONG mode, void*, void*, const char* label) {
    return Run([&](ModuleState& m) { return AuxSetTokenLabel(m, slot, mode, label); });
}

CK_RV AUX_GetPinCounters(CK_SLOT_ID slot, PinCounters* counters) {
    return Run([&](ModuleState& m) { return AuxGetPinCounters(m, slot, counters); });
}

// Declared ahead to break a circle: the table contains this function, and its body needs the
// address of the finished table.
CK_RV ST_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// Every entry of the table is a function of this file: one the token answers, or a NotSupported.
constexpr CK_FUNCTION_LIST MakeFunctionList() {
    // The braces set each member to null first, so an entry that IXA_P11_ENTRIES did not name
    // would remain a null pointer.
    CK_FUNCTION_LIST t{};
    // The same version as kCryptokiVersion in general_ops.cpp, which C_GetInfo reports; the two
    // have to change together.
    t.version = {2, 40};
// For example, ST_ENTRY(Sign) becomes t.C_Sign = ST_Sign, so a wrapper whose parameters differ
// from the table's member is a compile error.
#define ST_ENTRY(Name) t.C_##Name = ST_##Name;
    IXA_P11_ENTRIES(ST_ENTRY)
#undef ST_ENTRY
    return t;
}

// constinit guarantees that the table is filled at compile time, so it is complete even if another
// library's static constructor asks for it. It is not const because the standard's interface hands
// out a pointer to a non-const table.
constinit CK_FUNCTION_LIST kFunctionList = MakeFunctionList();

// The initialiser goes by position, so the functions have to stay in the order of
// AuxFunctionList's members.
AuxFunctionList kAuxFunctionList = {
    {1, 0},
    AUX_InitToken,
    AUX_SetTokenLabel,
    AUX_GetPinCounters,
};

// Neither Run nor the lock is used: an application calls this before C_Initialize, which it
// usually finds through this very table. Only the address of a static object is given out, so the
// caller has nothing to free.
CK_RV ST_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &kFunctionList;
    return CKR_OK;
}

} // namespace

// extern "C" keeps the name unmangled and the visibility attribute exports it even from a build
// that hides symbols by default, so that a loader can look it up by name. Forwarding makes the
// exported function and the table's own entry behave alike.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return ST_GetFunctionList(list);
}

// Like C_GetFunctionList it works before C_Initialize and takes no lock; the functions in the
// table make their own checks when called.
extern "C" __attribute__((visibility("default"))) CK_RV E_GetAuxFunctionList(AuxFunctionList** list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &kAuxFunctionList;
    return CKR_OK;
}
