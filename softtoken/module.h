// The module's process-wide state and its operations, one per PKCS#11 entry it implements. The C boundary
// (entry.cpp) takes the state's lock and checks that the module is initialised before it calls any of them;
// they may throw, and the boundary turns that into a return code.
#pragma once

#include "softtoken/sessions.h"
#include "softtoken/slots.h"
#include "token/middleware_abi.h"

#include <condition_variable>
#include <mutex>
#include <p11-kit/pkcs11.h>

namespace softtoken {

struct ModuleState {
    std::mutex mutex;
    std::condition_variable changed; // wakes blocked C_WaitForSlotEvent calls and a waiting C_Finalize
    bool initialized = false;
    // The forks seen when the module was initialised; a forked child sees one more and must initialise again.
    unsigned forks = 0;
    int waiters = 0;   // calls that let go of the lock while they wait or work; C_Finalize waits for them
    SlotTable slots;
    SessionTable sessions;
};

ModuleState& TheModule();

// Whether the module is initialised in this very process: a fork is noticed by a handler that runs in the
// child, so no call pays for asking the process id.
bool IsInitialized(const ModuleState& m);
// Counts the forks of this process from the first call on.
void WatchForks();
unsigned ForksSeen();

// ---- Shared steps (module.cpp) ----

// Brings the view of the readers up to date; sessions on slots whose token came or went are closed.
void SyncReaders(ModuleState& m);
// How far an entry catches up with other processes before it works. Looking at the files costs two lstat
// calls, so only the entries that must see another process's change do: opening a session, the token's
// information and every other entry on a slot, the session's information (its state ends with a token
// pulled out or initialised again), logging in, starting a search, and every write (which reads the file
// again under the directory lock in any case). The others (reading attributes, signing,
// the rest of a search) work on what this process last read.
enum class CatchUp { Files, Memory };
// With CatchUp::Files, also brings the view of the readers up to date and re-reads the slot's token file
// when another process changed it; sessions that belong to an earlier initialisation of the token, or to
// a token that can no longer be read, are closed.
void SyncSlot(ModuleState& m, Slot& slot, CatchUp catchUp = CatchUp::Files);
// The token in a slot for an operation on the token itself: CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT or
// CKR_TOKEN_NOT_RECOGNIZED when there is none that can be used.
CK_RV UsableToken(ModuleState& m, CK_SLOT_ID id, Slot*& slot, Token*& token);
// What an entry that works on a session starts from: `session` and `token` are set when `rv` is CKR_OK.
struct SessionUse {
    CK_RV rv = CKR_OK;
    Session* session = nullptr;
    Token* token = nullptr;
};
// The session and its token, brought up to date; CKR_SESSION_HANDLE_INVALID for an unknown handle, and
// CKR_DEVICE_REMOVED or CKR_SESSION_CLOSED for a session that ends because of what this call found.
// Entries write `const auto [lookup, session, token] = UseSession(m, handle);`.
SessionUse UseSession(ModuleState& m, CK_SESSION_HANDLE handle, CatchUp catchUp = CatchUp::Memory);
void CloseSession(ModuleState& m, CK_SESSION_HANDLE handle);
void CloseSlotSessions(ModuleState& m, std::size_t slot);
CK_STATE SessionState(const Session& session, const Token& token);
// Ends the operations that use private objects once the user's login ends: every signing, and the
// verifications with a private public-key object.
void EndPrivateOperations(ModuleState& m, std::size_t slot);

// ---- General, slot and token entries (general_ops.cpp) ----
CK_RV Initialize(ModuleState& m, CK_VOID_PTR args);
CK_RV Finalize(ModuleState& m, std::unique_lock<std::mutex>& lock, CK_VOID_PTR reserved);
CK_RV GetInfo(ModuleState& m, CK_INFO_PTR info);
CK_RV GetSlotList(ModuleState& m, CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV GetSlotInfo(ModuleState& m, CK_SLOT_ID id, CK_SLOT_INFO_PTR info);
CK_RV GetTokenInfo(ModuleState& m, CK_SLOT_ID id, CK_TOKEN_INFO_PTR info);
CK_RV WaitForSlotEvent(ModuleState& m, std::unique_lock<std::mutex>& lock, CK_FLAGS flags,
                       CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved);
CK_RV GetMechanismList(ModuleState& m, CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV GetMechanismInfo(ModuleState& m, CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
bool FindMechanism(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info);
CK_RV InitToken(ModuleState& m, CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label);

// ---- Sessions and PINs (session_ops.cpp) ----
CK_RV OpenSession(ModuleState& m, CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR handle);
CK_RV CloseSessionEntry(ModuleState& m, CK_SESSION_HANDLE handle);
CK_RV CloseAllSessions(ModuleState& m, CK_SLOT_ID id);
CK_RV GetSessionInfo(ModuleState& m, CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info);
CK_RV Login(ModuleState& m, CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
            CK_ULONG pinLen);
CK_RV Logout(ModuleState& m, CK_SESSION_HANDLE handle);
CK_RV InitPIN(ModuleState& m, CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
CK_RV SetPIN(ModuleState& m, CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
             CK_UTF8CHAR_PTR newPin, CK_ULONG newLen);

// ---- Objects (object_ops.cpp) ----
CK_RV CreateObject(ModuleState& m, CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object);
CK_RV DestroyObject(ModuleState& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object);
CK_RV GetObjectSize(ModuleState& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ULONG_PTR size);
CK_RV GetAttributeValue(ModuleState& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
CK_RV SetAttributeValue(ModuleState& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
CK_RV FindObjectsInit(ModuleState& m, CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
CK_RV FindObjects(ModuleState& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR found);
CK_RV FindObjectsFinal(ModuleState& m, CK_SESSION_HANDLE handle);
// Whether a session may make or change an object of this kind: CKR_OK or the standard's reason why not.
CK_RV WriteAccess(const Session& session, const Token& token, bool isToken, bool isPrivate);
// Room in the token's public or private memory for an object of `size` bytes, `replacing` bytes of an
// older version of it given back.
bool HasRoom(const RecordEdit& r, bool isPrivate, std::uint64_t size, std::uint64_t replacing);
// The object behind a handle as this session may see it; CKR_OBJECT_HANDLE_INVALID otherwise.
CK_RV VisibleObject(ModuleState& m, const Session& session, const Token& token, CK_OBJECT_HANDLE object,
                    ObjectView& view);

// ---- Key pairs (keygen_ops.cpp) ----
// Lets go of `lock` while the key is made, and holds it again when it returns.
CK_RV GenerateKeyPair(ModuleState& m, std::unique_lock<std::mutex>& lock, CK_SESSION_HANDLE handle,
                      CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                      CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount, CK_OBJECT_HANDLE_PTR publicKey,
                      CK_OBJECT_HANDLE_PTR privateKey);

// ---- Signing, verifying and random numbers (sign_ops.cpp) ----
CK_RV SignInit(ModuleState& m, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV Sign(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLen,
           CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen);
CK_RV SignUpdate(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG partLen);
CK_RV SignFinal(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen);
CK_RV VerifyInit(ModuleState& m, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV Verify(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLen,
             CK_BYTE_PTR signature, CK_ULONG signatureLen);
CK_RV VerifyUpdate(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR part, CK_ULONG partLen);
CK_RV VerifyFinal(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG signatureLen);
CK_RV GenerateRandom(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG len);
CK_RV SeedRandom(ModuleState& m, CK_SESSION_HANDLE handle, CK_BYTE_PTR seed, CK_ULONG seedLen);

// ---- The vendor's auxiliary entries (aux_ops.cpp) ----
CK_RV AuxInitToken(ModuleState& m, CK_SLOT_ID id, const TokenInitParams* params);
CK_RV AuxSetTokenLabel(ModuleState& m, CK_SLOT_ID id, CK_ULONG mode, const char* utf8Label);
CK_RV AuxGetPinCounters(ModuleState& m, CK_SLOT_ID id, PinCounters* counters);

} // namespace softtoken
