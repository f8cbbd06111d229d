// The binding to the middleware: the record every user of the token holds, and the only three ways
// into the middleware library (load it, open a session on the first token, shut it down).
//
// The library named by the `middleware` setting is loaded with dlopen: a name holding a slash is taken
// as a path; a bare name is the module of that name in the modules folder installed with the programs
// (found from the program's own folder) when there is one, else it goes through the library search path. Each context holds its own
// reference on the library. Destroying a context releases nothing in the middleware (no
// C_CloseSession, no C_Finalize, no dlclose): the library stays loaded and initialised for the
// other users, which is what start-up relies on. Only CloseMiddleware finalises and unloads.
//
// A context is used by one thread at a time. The process-wide choices below (the chosen slot and the
// bound token) are read by every thread that opens a session and are guarded by a lock of their own.
#pragma once

#include "token/middleware_abi.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Results of OpenTokenSession. Callers usually test only for zero.
inline constexpr std::uint8_t kSessionOpen = 0;
inline constexpr std::uint8_t kSessionLoadFailed = 1;     // LoadMiddleware or the first slot query failed
inline constexpr std::uint8_t kSessionNoToken = 2;        // no slot holds a token
inline constexpr std::uint8_t kSessionNoMemory = 3;       // the slot list could not be allocated
inline constexpr std::uint8_t kSessionSlotListFailed = 4; // the second slot query failed
inline constexpr std::uint8_t kSessionTokenGone = 5;      // the token went between the two slot queries
inline constexpr std::uint8_t kSessionOpenFailed = 6;     // C_OpenSession failed
inline constexpr std::uint8_t kSessionTokenChanged = 7;   // the bound token is not in its slot (BindToken)

struct TokenContext {
    void* module = nullptr;                     // dlopen handle; one reference per context
    CK_FUNCTION_LIST* functionList = nullptr;   // belongs to the middleware
    AuxFunctionList* auxFunctionList = nullptr; // belongs to the middleware
    CK_SESSION_HANDLE session = 0;              // 0: no session
    std::vector<CK_SLOT_ID> slotList;           // slots that held a token at the last opening
    std::uint32_t applicationData = 0;          // its address goes to C_OpenSession; never read
    std::u16string labelText;                   // scratch text of the attribute decoder
    std::u16string containerName;               // scratch text of the attribute decoder

    TokenContext() = default;
    // A copy would hold the library reference twice while having taken it once.
    TokenContext(const TokenContext&) = delete;
    TokenContext& operator=(const TokenContext&) = delete;
    // Moving hands the reference over and leaves the source empty.
    TokenContext(TokenContext&& other) noexcept;
    TokenContext& operator=(TokenContext&& other) noexcept;
    ~TokenContext() = default;

    // The slot every operation works on; only valid after OpenTokenSession gave kSessionOpen.
    CK_SLOT_ID firstSlot() const { return slotList.front(); }
};

// Binds the context to the middleware and initialises it. A module the context already holds is
// released (its session is neither closed nor logged out). True when both tables were obtained and
// C_Initialize gave CKR_OK or CKR_CRYPTOKI_ALREADY_INITIALIZED. A library lacking
// E_GetAuxFunctionList, or lacking any standard entry the tool calls, is refused.
// On false the fields already filled keep their values (module stays set once dlopen succeeded).
bool LoadMiddleware(TokenContext& context);

// Loads, lists the slots holding a token and opens a read-write session on the first of them, or on
// the chosen slot (see ChooseTokenSlot), which then stands first in slotList. Returns one of the
// kSession… codes; a chosen slot that holds no token gives kSessionNoToken. While a token is bound
// (BindToken), the session opens on the bound slot only, and only when the token there has the bound
// serial number: otherwise, the slot empty included, kSessionTokenChanged, and a session it had opened
// is closed again (session 0). On any result but kSessionOpen, slotList is empty; otherwise the session
// field keeps whatever it held (C_OpenSession may have written to it).
std::uint8_t OpenTokenSession(TokenContext& context);

// Which token the sessions of this process work on: by default the first slot holding one. The
// command-line tool names a slot once at start; the window names one whenever its token picker is
// used (admin/token_choice.h holds the rule for both). Process-wide, so the sessions the provider
// opens for itself reach the same token; safe to call from any thread, as a page's worker opens its
// sessions while the picker may change the choice.
void ChooseTokenSlot(std::optional<CK_SLOT_ID> slot);
std::optional<CK_SLOT_ID> ChosenTokenSlot();

// The token a login was made on: the slot it was in and its serial number.
struct TokenIdentity {
    CK_SLOT_ID slot = 0;
    std::string serial; // as TokenSerial gives it
    bool operator==(const TokenIdentity&) const = default;
};

// Binds every session the process opens from now on to one token (nullopt unbinds): a token pulled out
// and another put in its place, or the same one plugged in again, must not receive the commands meant
// for the login made on the first. Takes precedence over the chosen slot. Process-wide, like the chosen
// slot, so the provider's sessions and those of worker threads are held to the same token.
void BindToken(std::optional<TokenIdentity> identity);
// The token the calling thread's sessions are bound to: its own binding (ThreadTokenBinding) when it
// holds one, else the process's.
std::optional<TokenIdentity> BoundToken();

// Holds the calling thread to one token for its lifetime, whatever the process's binding becomes
// meanwhile. A worker takes the binding its job was started under: when the window unbinds because the
// token went, or because the user picked another, a job already running must still reach only the token
// it was started for, and fail there, rather than open its next session on whichever token is first.
class ThreadTokenBinding {
public:
    explicit ThreadTokenBinding(std::optional<TokenIdentity> identity);
    ~ThreadTokenBinding();
    ThreadTokenBinding(const ThreadTokenBinding&) = delete;
    ThreadTokenBinding& operator=(const ThreadTokenBinding&) = delete;

private:
    bool held_; // whether the thread had a binding of its own before (restored on destruction)
    std::optional<TokenIdentity> previous_;
};

// Whether a session opened earlier may still be used: kSessionOpen when the context's session is open on
// its slot (C_GetSessionInfo succeeds and names that slot) and, while a token is bound, that slot is the
// bound one and holds the bound serial number; kSessionTokenChanged otherwise (the token went, was
// swapped or plugged in again, which ends its sessions). kSessionLoadFailed when the context holds no
// session at all.
std::uint8_t CheckBoundToken(TokenContext& context);

// Reads the slots that hold a token: C_GetSlotList for the count, then for the list into a buffer of that
// size. kSessionOpen on success (the list may be empty when the token went between the two calls), or
// the kSession… code of the step that failed: kSessionLoadFailed, kSessionNoToken (none at the first
// call), kSessionNoMemory or kSessionSlotListFailed.
std::uint8_t ReadTokenSlots(CK_FUNCTION_LIST& functions, std::vector<CK_SLOT_ID>& slots);

// A slot holding a token, named as the tool names it.
struct TokenSlot {
    CK_SLOT_ID slot = 0;
    std::string serial; // TokenSerial of its information
    // The label's bytes up to a NUL, without the blanks that pad it; the manufacturer and model alike.
    std::string label;
    std::string manufacturer;
    std::string model;
    bool present = false; // false when the token's information could not be read (it went away)
};

// Every slot that holds a token now, in the middleware's order, whatever slot ChooseTokenSlot named.
// Loads the middleware when the context holds none yet. nullopt when it cannot be loaded or the slot
// list cannot be read.
std::optional<std::vector<TokenSlot>> ListTokens(TokenContext& context);

// The serial number as an identifier: its bytes up to a NUL, without the blanks that pad it.
std::string TokenSerial(const CK_TOKEN_INFO& info);
// Any blank-padded field of the token's information read the same way.
std::string TokenField(const CK_UTF8CHAR* field, std::size_t size);

// Closes the context's session, finalises the middleware and drops the context's library
// reference. Does nothing when the context holds no module. The main window calls it on close.
void CloseMiddleware(TokenContext& context);
