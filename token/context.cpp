#include "token/context.h"

#include "base/executable_dir.h"
#include "text/settings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>

// The installed modules' folder, seen from the programs' folder.
#ifndef IXA_MODULE_DIR_FROM_BIN
#define IXA_MODULE_DIR_FROM_BIN "../lib/pkcs11"
#endif

namespace {

// A bare name is first looked for among the modules installed with the programs (the software token,
// the bridge), which are not on the library search path; the token maker's library is not there, and
// is found on the search path.
std::string MiddlewarePath(const std::string& library) {
    if (library.empty() || library.find('/') != std::string::npos) {
        return library;
    }
    if (const std::string exeDir = ExecutableDir(); !exeDir.empty()) {
        std::string installed = exeDir + "/" IXA_MODULE_DIR_FROM_BIN "/" + library;
        struct stat st {};
        if (stat(installed.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            return installed;
        }
    }
    return library;
}

// Every standard entry the tool calls somewhere. A library whose table leaves one of them empty
// could not stand in for the middleware, and calling through a null entry would crash.
bool HasEntriesWeCall(const CK_FUNCTION_LIST& f) {
    return f.C_Initialize && f.C_Finalize && f.C_GetSlotList && f.C_GetTokenInfo && f.C_OpenSession &&
           f.C_CloseSession && f.C_CloseAllSessions && f.C_Login && f.C_Logout && f.C_SetPIN && f.C_InitPIN &&
           f.C_FindObjectsInit && f.C_FindObjects && f.C_FindObjectsFinal && f.C_GetAttributeValue &&
           f.C_DestroyObject && f.C_WaitForSlotEvent && f.C_GetSessionInfo;
}

bool HasEntriesWeCall(const AuxFunctionList& aux) {
    return aux.E_InitToken && aux.E_SetTokenLabel && aux.E_GetPinCounters;
}

// Drops the context's library reference. The tables point into that library, so they go too.
void ReleaseModule(TokenContext& context) {
    if (context.module != nullptr) {
        dlclose(context.module);
        context.module = nullptr;
    }
    context.functionList = nullptr;
    context.auxFunctionList = nullptr;
}

// True when the slot holds a readable token with this serial number.
bool SlotHoldsSerial(CK_FUNCTION_LIST& f, CK_SLOT_ID slot, const std::string& serial) {
    CK_TOKEN_INFO info{};
    return f.C_GetTokenInfo(slot, &info) == CKR_OK && TokenSerial(info) == serial;
}

} // namespace

TokenContext::TokenContext(TokenContext&& other) noexcept
    : module(std::exchange(other.module, nullptr)), functionList(std::exchange(other.functionList, nullptr)),
      auxFunctionList(std::exchange(other.auxFunctionList, nullptr)),
      session(std::exchange(other.session, 0)), slotList(std::move(other.slotList)),
      applicationData(std::exchange(other.applicationData, 0)), labelText(std::move(other.labelText)),
      containerName(std::move(other.containerName)) {
    other.slotList.clear();
    other.labelText.clear();
    other.containerName.clear();
}

TokenContext& TokenContext::operator=(TokenContext&& other) noexcept {
    if (this != &other) {
        // Like destruction, overwriting a context releases nothing in the middleware.
        module = std::exchange(other.module, nullptr);
        functionList = std::exchange(other.functionList, nullptr);
        auxFunctionList = std::exchange(other.auxFunctionList, nullptr);
        session = std::exchange(other.session, 0);
        slotList = std::move(other.slotList);
        applicationData = std::exchange(other.applicationData, 0);
        labelText = std::move(other.labelText);
        containerName = std::move(other.containerName);
        other.slotList.clear();
        other.labelText.clear();
        other.containerName.clear();
    }
    return *this;
}

bool LoadMiddleware(TokenContext& context) {
    const std::string library = MiddlewarePath(CurrentSettings().middleware);

    // The new reference is taken before the old one is dropped, so a library this context alone
    // holds is not unloaded (and its state lost without C_Finalize) only to be loaded again.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ReleaseModule(context);
    if (handle == nullptr) {
        return false;
    }
    context.module = handle;

    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        return false;
    }
    CK_FUNCTION_LIST* functionList = nullptr;
    if (getFunctionList(&functionList) != CKR_OK || functionList == nullptr) {
        return false;
    }
    context.functionList = functionList;

    auto getAuxFunctionList = reinterpret_cast<E_GetAuxFunctionListFn>(dlsym(handle, "E_GetAuxFunctionList"));
    if (getAuxFunctionList == nullptr) {
        return false;
    }
    AuxFunctionList* auxFunctionList = nullptr;
    if (getAuxFunctionList(&auxFunctionList) != CKR_OK || auxFunctionList == nullptr) {
        return false;
    }
    context.auxFunctionList = auxFunctionList;

    if (!HasEntriesWeCall(*functionList) || !HasEntriesWeCall(*auxFunctionList)) {
        return false;
    }

    const CK_RV rv = functionList->C_Initialize(nullptr);
    return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

std::uint8_t OpenTokenSession(TokenContext& context) {
    // Nothing reads an old list; dropping it first keeps the rule "empty unless the session is open".
    context.slotList.clear();
    context.slotList.shrink_to_fit();

    if (!LoadMiddleware(context)) {
        return kSessionLoadFailed;
    }
    CK_FUNCTION_LIST& f = *context.functionList;

    const std::optional<TokenIdentity> bound = BoundToken();
    std::vector<CK_SLOT_ID> slots;
    if (const std::uint8_t read = ReadTokenSlots(f, slots); read != kSessionOpen) {
        // No token at all: for a bound login, its token went.
        return bound && read == kSessionNoToken ? kSessionTokenChanged : read;
    }
    if (slots.empty()) {
        return bound ? kSessionTokenChanged : kSessionTokenGone;
    }

    const std::optional<CK_SLOT_ID> target =
        bound ? std::optional<CK_SLOT_ID>(bound->slot) : ChosenTokenSlot();
    if (target) {
        const auto found = std::find(slots.begin(), slots.end(), *target);
        if (found == slots.end()) {
            return bound ? kSessionTokenChanged : kSessionNoToken;
        }
        std::rotate(slots.begin(), found, found + 1);
    }

    if (f.C_OpenSession(slots.front(), CKF_RW_SESSION | CKF_SERIAL_SESSION, &context.applicationData, nullptr,
                        &context.session) != CKR_OK) {
        return kSessionOpenFailed;
    }
    // The serial is read once the session is open: a token swapped before the opening shows here, one
    // swapped after it ends the session, which the next call on it reports.
    if (bound && !SlotHoldsSerial(f, bound->slot, bound->serial)) {
        f.C_CloseSession(context.session);
        context.session = 0;
        return kSessionTokenChanged;
    }
    context.slotList = std::move(slots);
    return kSessionOpen;
}

std::uint8_t CheckBoundToken(TokenContext& context) {
    if (context.functionList == nullptr || context.session == 0 || context.slotList.empty()) {
        return kSessionLoadFailed;
    }
    CK_FUNCTION_LIST& f = *context.functionList;
    const std::optional<TokenIdentity> bound = BoundToken();
    if (bound && (bound->slot != context.firstSlot() || !SlotHoldsSerial(f, bound->slot, bound->serial))) {
        return kSessionTokenChanged;
    }
    // A token that went (CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT) or came back took its sessions with
    // it (CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED); any other failure leaves the session unproven,
    // which is no better.
    CK_SESSION_INFO info{};
    if (f.C_GetSessionInfo(context.session, &info) != CKR_OK || info.slotID != context.firstSlot()) {
        return kSessionTokenChanged;
    }
    return kSessionOpen;
}

std::uint8_t ReadTokenSlots(CK_FUNCTION_LIST& f, std::vector<CK_SLOT_ID>& slots) {
    slots.clear();
    CK_ULONG count = 0;
    if (f.C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) {
        return kSessionLoadFailed;
    }
    if (count == 0) {
        return kSessionNoToken;
    }
    // A count whose byte size does not fit in 32 bits is nonsense from the middleware; treat it
    // like a failed allocation rather than trying to honour it.
    if (count > std::numeric_limits<std::uint32_t>::max() / sizeof(CK_SLOT_ID)) {
        return kSessionNoMemory;
    }
    try {
        slots.assign(count, 0);
    } catch (const std::bad_alloc&) {
        return kSessionNoMemory;
    } catch (const std::length_error&) {
        return kSessionNoMemory;
    }
    CK_ULONG filled = count;
    if (f.C_GetSlotList(CK_TRUE, slots.data(), &filled) != CKR_OK) {
        slots.clear();
        return kSessionSlotListFailed;
    }
    // A middleware may report fewer slots the second time (a token pulled out in between); never
    // more, since the buffer had exactly `count` places and CKR_BUFFER_TOO_SMALL would have failed.
    slots.resize(std::min<CK_ULONG>(filled, count));
    return kSessionOpen;
}

namespace {

std::string PaddedBytes(const unsigned char* bytes, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(bytes),
                     ::strnlen(reinterpret_cast<const char*>(bytes), size));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

} // namespace

std::string TokenSerial(const CK_TOKEN_INFO& info) {
    return PaddedBytes(info.serialNumber, sizeof info.serialNumber);
}

std::string TokenField(const CK_UTF8CHAR* field, std::size_t size) {
    return PaddedBytes(field, size);
}

std::optional<std::vector<TokenSlot>> ListTokens(TokenContext& context) {
    if (context.functionList == nullptr && !LoadMiddleware(context)) {
        return std::nullopt;
    }
    std::vector<CK_SLOT_ID> slots;
    const std::uint8_t read = ReadTokenSlots(*context.functionList, slots);
    if (read != kSessionOpen && read != kSessionNoToken) {
        return std::nullopt;
    }
    std::vector<TokenSlot> tokens;
    for (const CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        TokenSlot token;
        token.slot = slot;
        token.present = context.functionList->C_GetTokenInfo(slot, &info) == CKR_OK;
        if (token.present) {
            token.serial = TokenSerial(info);
            token.label = PaddedBytes(info.label, sizeof info.label);
            token.manufacturer = PaddedBytes(info.manufacturerID, sizeof info.manufacturerID);
            token.model = PaddedBytes(info.model, sizeof info.model);
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

namespace {
// Worker threads open sessions while the user-interface thread binds and unbinds.
std::mutex g_choiceMutex;
std::optional<CK_SLOT_ID> g_chosenSlot;    // guarded by g_choiceMutex
std::optional<TokenIdentity> g_boundToken; // guarded by g_choiceMutex
} // namespace

void ChooseTokenSlot(std::optional<CK_SLOT_ID> slot) {
    const std::lock_guard<std::mutex> lock(g_choiceMutex);
    g_chosenSlot = slot;
}

std::optional<CK_SLOT_ID> ChosenTokenSlot() {
    const std::lock_guard<std::mutex> lock(g_choiceMutex);
    return g_chosenSlot;
}

void BindToken(std::optional<TokenIdentity> identity) {
    const std::lock_guard<std::mutex> lock(g_choiceMutex);
    g_boundToken = std::move(identity);
}

namespace {
// Set only while a ThreadTokenBinding lives on the thread. The outer optional says whether the thread
// holds a binding of its own; the inner one is that binding (a job started unbound stays unbound).
thread_local std::optional<std::optional<TokenIdentity>> t_threadBinding;
} // namespace

std::optional<TokenIdentity> BoundToken() {
    if (t_threadBinding) {
        return *t_threadBinding;
    }
    const std::lock_guard<std::mutex> lock(g_choiceMutex);
    return g_boundToken;
}

ThreadTokenBinding::ThreadTokenBinding(std::optional<TokenIdentity> identity)
    : held_(t_threadBinding.has_value()), previous_(held_ ? *t_threadBinding : std::nullopt) {
    t_threadBinding = std::move(identity);
}

ThreadTokenBinding::~ThreadTokenBinding() {
    if (held_) {
        t_threadBinding = previous_;
    } else {
        t_threadBinding.reset();
    }
}

void CloseMiddleware(TokenContext& context) {
    if (context.module == nullptr) {
        return;
    }
    if (context.functionList != nullptr) {
        if (context.session != 0) {
            context.functionList->C_CloseSession(context.session);
        }
        context.session = 0;
        context.slotList.clear();
        context.functionList->C_Finalize(nullptr);
    }
    ReleaseModule(context);
}
