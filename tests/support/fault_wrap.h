// The fault-injecting middleware for tests: a PKCS#11 module (libixa_faultwrap.so) that exports
// C_GetFunctionList and E_GetAuxFunctionList, forwards both tables to a target module (the software
// token by default) and can make any entry fail with a chosen CK_RV on its Nth call.
//
// Control in-process: dlopen the same library path the middleware setting names (the process then
// shares one instance with the token layer) and call the FaultWrap_* functions below, or use the
// C++ helper in fault_wrap_control.h.
//
// Control from outside, for programs run as child processes (read once, when the library loads):
//   IXA_FAULTWRAP_TARGET   path of the module to forward to (default: the software token built
//                          with the tests)
//   IXA_FAULTWRAP_FAULTS   rules separated by commas, each  entry:nth:rv[:repeat][:forward]
//                          or  C_GetSlotList:nth:count=N[:repeat]
//                          or  C_GetAttributeValue:nth:length=TYPE/N[:repeat];
//                          numbers in C notation (0xA0).
//                          nth counts from the library's loading; 1 is the first call.
//   IXA_FAULTWRAP_LOG      file to which one line "entry rv" is appended per call
//
// Entry names: the standard entries by their PKCS#11 names ("C_Login"), the vendor entries
// "E_InitToken", "E_SetTokenLabel", "E_GetPinCounters", and the export "E_GetAuxFunctionList"
// ("C_GetFunctionList" is both the export and the table entry).
//
// A variant, libixa_faultwrap_noaux.so, lacks the E_GetAuxFunctionList export altogether. In a
// sanitizer build, lib/unsanitized/libixa_faultwrap.so is the wrapper for programs built without the
// sanitizers (pkcs11-tool, p11tool); it forwards to the unsanitized software token.
#pragma once

#include "token/middleware_abi.h"

#include <stddef.h>

extern "C" {

// Flags of FaultWrap_Set.
enum {
    kFaultWrapRepeat = 1,  // fail the Nth call and every later one
    kFaultWrapForward = 2, // forward the call to the target, then return the chosen rv in place of its answer
};

// Options of FaultWrap_SetOptions.
enum {
    // Also read the byte just past each counted PIN (ulPinLen) to record whether it is a 0 byte.
    // Only for callers that promise a terminator, as the token layer does; off by default.
    kFaultWrapReadPinTerminator = 1,
};

// A text argument as the module saw it on entry.
struct FaultWrapText {
    int present;              // the pointer was not null
    CK_ULONG length;          // counted texts: the length argument; NUL-terminated ones: strlen
    int terminated;           // counted texts: 1/0 whether byte [length] was 0; -1 not read
    unsigned char bytes[128]; // the first bytes (at most 127), always followed by a 0 here
};

// What one call was given and what it answered. Fields an entry does not have stay 0.
struct FaultWrapRecord {
    unsigned long sequence;       // position in the call log (1 = first call since the last clear)
    CK_RV result;                 // what the module returned to the caller
    CK_SLOT_ID slot;              // slot argument (C_GetTokenInfo, C_OpenSession, C_CloseAllSessions, E_*)
    CK_SESSION_HANDLE session;    // session argument; for C_OpenSession the handle handed out
    CK_ULONG value;               // C_Login user type, C_OpenSession flags, C_GetSlotList tokenPresent,
                                  // label entry mode, C_WaitForSlotEvent flags; C_GetAttributeValue:
                                  // the largest ulValueLen given with a buffer (0: lengths asked only)
    CK_ULONG countIn;             // C_GetSlotList: *pulCount on entry; C_GetAttributeValue: the count
    CK_ULONG countOut;            // C_GetSlotList: *pulCount on return
    const void* pointers[3];      // C_Initialize/C_Finalize: [0] the argument; C_OpenSession: [0]
                                  // pApplication, [1] notify; C_GetSlotList: [0] the list;
                                  // E_SetTokenLabel: [0], [1] the two reserved pointers
    struct FaultWrapText text[3]; // C_Login, C_InitPIN: [0] PIN; C_SetPIN: [0] old, [1] new;
                                  // E_InitToken: [0] label, [1] SO PIN, [2] user PIN;
                                  // E_SetTokenLabel: [0] the label
    unsigned char initBlock[sizeof(TokenInitParams)]; // E_InitToken: the block, byte for byte
};

typedef void (*FaultWrapHook)(const char* entry);

// Selects the module to forward to; takes effect at the next C_GetFunctionList. 0 on success.
int FaultWrap_SetTarget(const char* path);
// Forgets every rule, count, log line, record, hook and option.
void FaultWrap_Reset(void);
// From now on, the Nth call of `entry` (1 = the next one) answers `rv`. One rule per entry; a new
// one replaces the old. 0 on success, -1 for an unknown entry or nth 0.
int FaultWrap_Set(const char* entry, unsigned long nth, CK_RV rv, unsigned flags);
// The Nth C_GetSlotList call from now answers CKR_OK with *pulCount = count and writes nothing into
// the list (kFaultWrapRepeat allowed). 0 on success.
int FaultWrap_SetSlotCount(unsigned long nth, CK_ULONG count, unsigned flags);
// From the Nth C_GetAttributeValue call from now, the module's answer is passed on as though every
// value of attribute `type` were `length` bytes: a length query gives `length`, and any buffer given
// for it (the module's value is written into it) comes back CKR_BUFFER_TOO_SMALL with
// CK_UNAVAILABLE_INFORMATION. Objects without the attribute keep their answer. kFaultWrapRepeat allowed.
int FaultWrap_SetAttributeLength(unsigned long nth, CK_ATTRIBUTE_TYPE type, CK_ULONG length, unsigned flags);
// Removes the rule of one entry. 0 on success, -1 for an unknown entry.
int FaultWrap_Clear(const char* entry);
// Calls of `entry` since the last reset or log clear; 0 for unknown names.
unsigned long FaultWrap_Calls(const char* entry);
// The entries called since the last reset or log clear, in order, separated by single spaces.
// Writes at most size-1 characters and a 0; returns the full length.
size_t FaultWrap_CallLog(char* buffer, size_t size);
// Clears the log, the counts and the records; rules stay.
void FaultWrap_ClearLog(void);
// Copies the record of the last call of `entry`. 1 when there was such a call, 0 otherwise.
int FaultWrap_LastCall(const char* entry, struct FaultWrapRecord* out);
// Copies the record of the call at position `sequence` of the log, while it is among the latest
// 256 calls. 1 when found (a call still running is not found), 0 otherwise.
int FaultWrap_CallRecord(unsigned long sequence, struct FaultWrapRecord* out);
// Hooks run right before and right after each call is forwarded to the target (not around
// injected failures), on the calling thread. Null to remove.
void FaultWrap_SetHooks(FaultWrapHook enter, FaultWrapHook leave);
void FaultWrap_SetOptions(unsigned options);

} // extern "C"
