// The fault-injecting middleware; see fault_wrap.h for what it offers.
//
// Every standard entry and every vendor entry is one instance of a forwarding template: count the
// call, log it, record its arguments, then either answer with an injected result or forward to the
// target's table. Everything but the extern "C" functions has internal linkage, so the module
// exports only the two table functions and the FaultWrap_* controls.
#include "tests/support/fault_wrap.h"

#include "p11/entries.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

enum Entry : int {
#define FW_STANDARD(Name) k_C_##Name,
#define FW_AUX(Name) k_E_##Name,
    IXA_P11_ENTRIES(FW_STANDARD) IXA_P11_AUX_ENTRIES(FW_AUX)
#undef FW_STANDARD
#undef FW_AUX
        k_E_GetAuxFunctionList,
    kEntryCount
};

constexpr std::array<const char*, kEntryCount> kEntryNames = {
#define FW_STANDARD(Name) "C_" #Name,
#define FW_AUX(Name) "E_" #Name,
    IXA_P11_ENTRIES(FW_STANDARD) IXA_P11_AUX_ENTRIES(FW_AUX)
#undef FW_STANDARD
#undef FW_AUX
        "E_GetAuxFunctionList",
};

int EntryIndex(const char* name) {
    if (name == nullptr) {
        return -1;
    }
    for (int i = 0; i < kEntryCount; ++i) {
        if (std::strcmp(kEntryNames[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

constexpr std::size_t kHistorySize = 256;

struct Rule {
    bool active = false;
    unsigned long fireAt = 0; // call number (since the counts began) that fails first
    bool repeat = false;
    bool forward = false;
    bool slotCount = false;       // C_GetSlotList only: answer `value` as the count
    bool attributeLength = false; // C_GetAttributeValue only: `type`'s value is `value` bytes long
    CK_ATTRIBUTE_TYPE type = 0;
    CK_RV rv = CKR_OK;
    CK_ULONG value = 0;
};

// Every piece of bookkeeping, guarded by one lock. Records are fixed arrays, never heap blocks, so
// the PIN bytes they keep for the tests are never left behind in freed memory.
struct State {
    std::mutex mutex;
    std::array<unsigned long, kEntryCount> calls{};
    std::array<unsigned long, kEntryCount> totalCalls{}; // since loading or reset; rules count on these
    std::array<Rule, kEntryCount> rules{};
    std::array<FaultWrapRecord, kEntryCount> records{};
    std::array<bool, kEntryCount> recorded{};
    std::array<FaultWrapRecord, kHistorySize> history{}; // by sequence, the latest kHistorySize calls
    std::vector<unsigned char> log;
    FaultWrapHook enter = nullptr;
    FaultWrapHook leave = nullptr;
    unsigned options = 0;
    std::string logFile;

    std::mutex targetMutex;
    std::string targetPath;
    void* targetHandle = nullptr;
    CK_FUNCTION_LIST* target = nullptr;
    AuxFunctionList* targetAux = nullptr;
};

State& S() {
    static State state;
    return state;
}

void WipeRecords(State& s) {
    explicit_bzero(s.records.data(), sizeof(FaultWrapRecord) * s.records.size());
    explicit_bzero(s.history.data(), sizeof(FaultWrapRecord) * s.history.size());
    s.recorded.fill(false);
}

// --- the target ----------------------------------------------------------------------------------

CK_FUNCTION_LIST g_list;
AuxFunctionList g_aux;

void FillTables();

// Loads the target module once; false when it cannot be had.
bool EnsureTarget() {
    State& s = S();
    std::lock_guard lock(s.targetMutex);
    if (s.target != nullptr) {
        return true;
    }
    std::string path = s.targetPath;
    if (path.empty()) {
        if (const char* env = std::getenv("IXA_FAULTWRAP_TARGET"); env != nullptr && *env != '\0') {
            path = env;
        }
    }
#ifdef IXA_FAULTWRAP_DEFAULT_TARGET
    if (path.empty()) {
        path = IXA_FAULTWRAP_DEFAULT_TARGET;
    }
#endif
    if (path.empty()) {
        return false;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return false;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (getList == nullptr || getList(&list) != CKR_OK || list == nullptr) {
        dlclose(handle);
        return false;
    }
    AuxFunctionList* aux = nullptr;
    if (auto getAux = reinterpret_cast<E_GetAuxFunctionListFn>(dlsym(handle, "E_GetAuxFunctionList"))) {
        if (getAux(&aux) != CKR_OK) {
            aux = nullptr;
        }
    }
    s.targetHandle = handle;
    s.target = list;
    s.targetAux = aux;
    FillTables();
    return true;
}

void UnloadTarget() {
    State& s = S();
    std::lock_guard lock(s.targetMutex);
    if (s.targetHandle != nullptr) {
        dlclose(s.targetHandle);
    }
    s.targetHandle = nullptr;
    s.target = nullptr;
    s.targetAux = nullptr;
}

// --- one call ------------------------------------------------------------------------------------

void AppendLogFile(const std::string& file, int entry, CK_RV rv) {
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    char line[96];
    const int n =
        std::snprintf(line, sizeof line, "%s 0x%lx\n", kEntryNames[entry], static_cast<unsigned long>(rv));
    if (n > 0) {
        [[maybe_unused]] const auto written = write(fd, line, static_cast<std::size_t>(n));
    }
    close(fd);
}

// Counts a call on entry and decides whether a rule fires; finish() stores what happened.
class Call {
public:
    explicit Call(int entry) : entry_(entry) {
        State& s = S();
        std::lock_guard lock(s.mutex);
        ++s.calls[entry];
        const unsigned long number = ++s.totalCalls[entry];
        s.log.push_back(static_cast<unsigned char>(entry));
        record_.sequence = s.log.size();
        const Rule& rule = s.rules[entry];
        if (rule.active && (number == rule.fireAt || (rule.repeat && number > rule.fireAt))) {
            rule_ = rule;
        }
        readTerminator_ = (s.options & kFaultWrapReadPinTerminator) != 0;
    }

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    ~Call() { explicit_bzero(&record_, sizeof record_); }

    FaultWrapRecord& record() { return record_; }
    const std::optional<Rule>& rule() const { return rule_; }
    bool readTerminator() const { return readTerminator_; }

    template <class F> CK_RV forward(F&& f) {
        State& s = S();
        FaultWrapHook enter;
        FaultWrapHook leave;
        {
            std::lock_guard lock(s.mutex);
            enter = s.enter;
            leave = s.leave;
        }
        if (enter != nullptr) {
            enter(kEntryNames[entry_]);
        }
        const CK_RV rv = f();
        if (leave != nullptr) {
            leave(kEntryNames[entry_]);
        }
        return rv;
    }

    CK_RV finish(CK_RV rv) {
        record_.result = rv;
        State& s = S();
        std::string logFile;
        {
            std::lock_guard lock(s.mutex);
            s.records[entry_] = record_;
            s.history[(record_.sequence - 1) % kHistorySize] = record_;
            s.recorded[entry_] = true;
            logFile = s.logFile;
        }
        if (!logFile.empty()) {
            AppendLogFile(logFile, entry_, rv);
        }
        return rv;
    }

private:
    int entry_;
    FaultWrapRecord record_{};
    std::optional<Rule> rule_;
    bool readTerminator_ = false;
};

void CaptureCounted(FaultWrapText& text, const unsigned char* p, CK_ULONG length, bool readTerminator) {
    text.present = p != nullptr;
    text.length = length;
    text.terminated = -1;
    if (p == nullptr) {
        return;
    }
    const std::size_t n = std::min<std::size_t>(length, sizeof text.bytes - 1);
    std::memcpy(text.bytes, p, n);
    if (readTerminator) {
        text.terminated = p[length] == 0 ? 1 : 0;
    }
}

void CaptureString(FaultWrapText& text, const char* s) {
    text.present = s != nullptr;
    text.terminated = -1;
    if (s == nullptr) {
        return;
    }
    text.length = std::strlen(s);
    std::memcpy(text.bytes, s, std::min<std::size_t>(text.length, sizeof text.bytes - 1));
    text.terminated = 1;
}

// Per-entry recording. The catch-all templates do nothing; the overloads below pick out what the
// tests look at.
template <int I> struct Tag {};

template <int I, class... A> void Before(Tag<I>, Call&, const A&...) {}
template <int I, class... A> void After(Tag<I>, Call&, CK_RV, const A&...) {}
template <int I, class... A> CK_RV AnswerCount(Tag<I>, CK_ULONG, const A&...) {
    return CKR_GENERAL_ERROR;
}
template <int I, class... A> CK_RV AnswerLength(Tag<I>, const Rule&, CK_RV rv, const A&...) {
    return rv;
}

void Before(Tag<k_C_Initialize>, Call& c, void* const& args) {
    c.record().pointers[0] = args;
}
void Before(Tag<k_C_Finalize>, Call& c, void* const& reserved) {
    c.record().pointers[0] = reserved;
}

void Before(Tag<k_C_GetSlotList>, Call& c, const CK_BBOOL& present, CK_SLOT_ID* const& list,
            CK_ULONG* const& count) {
    c.record().value = present;
    c.record().pointers[0] = list;
    c.record().countIn = count != nullptr ? *count : 0;
}
void After(Tag<k_C_GetSlotList>, Call& c, CK_RV, const CK_BBOOL&, CK_SLOT_ID* const&,
           CK_ULONG* const& count) {
    c.record().countOut = count != nullptr ? *count : 0;
}
CK_RV AnswerCount(Tag<k_C_GetSlotList>, CK_ULONG value, const CK_BBOOL&, CK_SLOT_ID* const&,
                  CK_ULONG* const& count) {
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *count = value;
    return CKR_OK;
}

void Before(Tag<k_C_GetAttributeValue>, Call& c, const CK_SESSION_HANDLE& session, const CK_OBJECT_HANDLE&,
            CK_ATTRIBUTE* const& tmpl, const CK_ULONG& count) {
    c.record().session = session;
    c.record().countIn = count;
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i) {
        if (tmpl[i].pValue != nullptr) {
            c.record().value = std::max(c.record().value, tmpl[i].ulValueLen);
        }
    }
}
// The module's answer, with the rule's attribute as long as the rule says: its length when asked for
// the length, and a buffer too small for it when given one shorter.
CK_RV AnswerLength(Tag<k_C_GetAttributeValue>, const Rule& rule, CK_RV rv, const CK_SESSION_HANDLE&,
                   const CK_OBJECT_HANDLE&, CK_ATTRIBUTE* const& tmpl, const CK_ULONG& count) {
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
        rv != CKR_ATTRIBUTE_SENSITIVE) {
        return rv;
    }
    for (CK_ULONG i = 0; tmpl != nullptr && i < count; ++i) {
        CK_ATTRIBUTE& a = tmpl[i];
        if (a.type != rule.type || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            continue;
        }
        if (a.pValue == nullptr) {
            a.ulValueLen = rule.value;
        } else {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = rv == CKR_OK ? CKR_BUFFER_TOO_SMALL : rv;
        }
    }
    return rv;
}

void Before(Tag<k_C_GetTokenInfo>, Call& c, const CK_SLOT_ID& slot, CK_TOKEN_INFO* const&) {
    c.record().slot = slot;
}
void Before(Tag<k_C_GetSlotInfo>, Call& c, const CK_SLOT_ID& slot, CK_SLOT_INFO* const&) {
    c.record().slot = slot;
}

void Before(Tag<k_C_InitToken>, Call& c, const CK_SLOT_ID& slot, CK_UTF8CHAR* const& pin,
            const CK_ULONG& length, CK_UTF8CHAR* const& label) {
    c.record().slot = slot;
    CaptureCounted(c.record().text[0], pin, length, c.readTerminator());
    CaptureCounted(c.record().text[1], label, label != nullptr ? 32 : 0, false);
}

void Before(Tag<k_C_InitPIN>, Call& c, const CK_SESSION_HANDLE& session, CK_UTF8CHAR* const& pin,
            const CK_ULONG& length) {
    c.record().session = session;
    CaptureCounted(c.record().text[0], pin, length, c.readTerminator());
}

void Before(Tag<k_C_SetPIN>, Call& c, const CK_SESSION_HANDLE& session, CK_UTF8CHAR* const& oldPin,
            const CK_ULONG& oldLength, CK_UTF8CHAR* const& newPin, const CK_ULONG& newLength) {
    c.record().session = session;
    CaptureCounted(c.record().text[0], oldPin, oldLength, c.readTerminator());
    CaptureCounted(c.record().text[1], newPin, newLength, c.readTerminator());
}

void Before(Tag<k_C_OpenSession>, Call& c, const CK_SLOT_ID& slot, const CK_FLAGS& flags,
            void* const& application, const CK_NOTIFY& notify, CK_SESSION_HANDLE* const&) {
    c.record().slot = slot;
    c.record().value = flags;
    c.record().pointers[0] = application;
    c.record().pointers[1] = reinterpret_cast<const void*>(notify);
}
void After(Tag<k_C_OpenSession>, Call& c, CK_RV rv, const CK_SLOT_ID&, const CK_FLAGS&, void* const&,
           const CK_NOTIFY&, CK_SESSION_HANDLE* const& session) {
    if (rv == CKR_OK && session != nullptr) {
        c.record().session = *session;
    }
}

void Before(Tag<k_C_CloseSession>, Call& c, const CK_SESSION_HANDLE& session) {
    c.record().session = session;
}
void Before(Tag<k_C_CloseAllSessions>, Call& c, const CK_SLOT_ID& slot) {
    c.record().slot = slot;
}
void Before(Tag<k_C_Logout>, Call& c, const CK_SESSION_HANDLE& session) {
    c.record().session = session;
}
void Before(Tag<k_C_GetSessionInfo>, Call& c, const CK_SESSION_HANDLE& session, CK_SESSION_INFO* const&) {
    c.record().session = session;
}

void Before(Tag<k_C_Login>, Call& c, const CK_SESSION_HANDLE& session, const CK_USER_TYPE& user,
            CK_UTF8CHAR* const& pin, const CK_ULONG& length) {
    c.record().session = session;
    c.record().value = user;
    CaptureCounted(c.record().text[0], pin, length, c.readTerminator());
}

void Before(Tag<k_C_WaitForSlotEvent>, Call& c, const CK_FLAGS& flags, CK_SLOT_ID* const&, void* const&) {
    c.record().value = flags;
}

void Before(Tag<k_E_InitToken>, Call& c, const CK_SLOT_ID& slot, TokenInitParams* const& params) {
    c.record().slot = slot;
    if (params != nullptr) {
        std::memcpy(c.record().initBlock, params, sizeof(TokenInitParams));
        CaptureString(c.record().text[0], params->label);
        CaptureString(c.record().text[1], params->soPin);
        CaptureString(c.record().text[2], params->userPin);
    }
}

void Before(Tag<k_E_SetTokenLabel>, Call& c, const CK_SLOT_ID& slot, const CK_ULONG& mode,
            void* const& reserved1, void* const& reserved2, const char* const& label) {
    c.record().slot = slot;
    c.record().value = mode;
    c.record().pointers[0] = reserved1;
    c.record().pointers[1] = reserved2;
    CaptureString(c.record().text[0], label);
}

void Before(Tag<k_E_GetPinCounters>, Call& c, const CK_SLOT_ID& slot, PinCounters* const&) {
    c.record().slot = slot;
}

template <int I, class... A> CK_RV Dispatch(CK_RV (*target)(A...), A... args) {
    Call call(I);
    Before(Tag<I>{}, call, args...);
    CK_RV rv;
    if (call.rule() && !call.rule()->forward && !call.rule()->attributeLength) {
        rv = call.rule()->slotCount ? AnswerCount(Tag<I>{}, call.rule()->value, args...) : call.rule()->rv;
    } else {
        rv = target != nullptr ? call.forward([&] { return target(args...); }) : CKR_FUNCTION_NOT_SUPPORTED;
        if (call.rule() && call.rule()->attributeLength) {
            rv = AnswerLength(Tag<I>{}, *call.rule(), rv, args...);
        } else if (call.rule()) {
            rv = call.rule()->rv;
        }
    }
    After(Tag<I>{}, call, rv, args...);
    return call.finish(rv);
}

template <int I, class Table, auto Member,
          class Fn = std::remove_cvref_t<decltype(std::declval<Table&>().*Member)>>
struct Forwarder;

template <int I, class Table, auto Member, class... A> struct Forwarder<I, Table, Member, CK_RV (*)(A...)> {
    static CK_RV Call(A... args) {
        State& s = S();
        Table* table;
        if constexpr (std::is_same_v<Table, CK_FUNCTION_LIST>) {
            table = s.target;
        } else {
            table = s.targetAux;
        }
        return Dispatch<I, A...>(table != nullptr ? table->*Member : nullptr, args...);
    }
};

void ApplyRuleText(std::string_view text);

struct Loader {
    Loader() {
        State& s = S();
        if (const char* file = std::getenv("IXA_FAULTWRAP_LOG"); file != nullptr) {
            s.logFile = file;
        }
        if (const char* faults = std::getenv("IXA_FAULTWRAP_FAULTS"); faults != nullptr) {
            std::string_view rest(faults);
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                ApplyRuleText(rest.substr(0, comma));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
    }
    ~Loader() { UnloadTarget(); }
};

int SetRule(int entry, unsigned long nth, const Rule& rule) {
    if (entry < 0 || nth == 0) {
        return -1;
    }
    State& s = S();
    std::lock_guard lock(s.mutex);
    Rule r = rule;
    r.active = true;
    r.fireAt = s.totalCalls[entry] + nth;
    s.rules[entry] = r;
    return 0;
}

// "entry:nth:rv[:repeat][:forward]", "C_GetSlotList:nth:count=N[:repeat]" or
// "C_GetAttributeValue:nth:length=TYPE/N[:repeat]"
void ApplyRuleText(std::string_view text) {
    std::vector<std::string> parts;
    while (true) {
        const auto colon = text.find(':');
        parts.emplace_back(text.substr(0, colon));
        if (colon == std::string_view::npos) {
            break;
        }
        text = text.substr(colon + 1);
    }
    if (parts.size() < 3) {
        return;
    }
    Rule rule;
    for (std::size_t i = 3; i < parts.size(); ++i) {
        rule.repeat |= parts[i] == "repeat";
        rule.forward |= parts[i] == "forward";
    }
    const unsigned long nth = std::strtoul(parts[1].c_str(), nullptr, 0);
    if (parts[2].rfind("count=", 0) == 0) {
        rule.slotCount = true;
        rule.value = std::strtoul(parts[2].c_str() + 6, nullptr, 0);
        if (parts[0] != "C_GetSlotList") {
            return;
        }
    } else if (parts[2].rfind("length=", 0) == 0) {
        char* end = nullptr;
        rule.attributeLength = true;
        rule.type = std::strtoul(parts[2].c_str() + 7, &end, 0);
        if (parts[0] != "C_GetAttributeValue" || *end != '/') {
            return;
        }
        rule.value = std::strtoul(end + 1, nullptr, 0);
    } else {
        rule.rv = std::strtoul(parts[2].c_str(), nullptr, 0);
    }
    SetRule(EntryIndex(parts[0].c_str()), nth, rule);
}

Loader g_loader;

CK_RV TableGetFunctionList(CK_FUNCTION_LIST** list);

void FillTables() {
    State& s = S();
    g_list = {};
    g_list.version = s.target->version;
#define FW_FILL(Name)                                                                                        \
    g_list.C_##Name = &Forwarder<k_C_##Name, CK_FUNCTION_LIST, &CK_FUNCTION_LIST::C_##Name>::Call;
    IXA_P11_ENTRIES(FW_FILL)
#undef FW_FILL
    g_list.C_GetFunctionList = &TableGetFunctionList;

    g_aux = {};
    g_aux.version = s.targetAux != nullptr ? s.targetAux->version : CK_VERSION{1, 0};
#define FW_FILL(Name)                                                                                        \
    g_aux.E_##Name = &Forwarder<k_E_##Name, AuxFunctionList, &AuxFunctionList::E_##Name>::Call;
    IXA_P11_AUX_ENTRIES(FW_FILL)
#undef FW_FILL
}

CK_RV GetFunctionListImpl(CK_FUNCTION_LIST** list) {
    Call call(k_C_GetFunctionList);
    if (call.rule() && !call.rule()->forward) {
        return call.finish(call.rule()->rv);
    }
    CK_RV rv = CKR_OK;
    if (list == nullptr) {
        rv = CKR_ARGUMENTS_BAD;
    } else if (!EnsureTarget()) {
        rv = CKR_GENERAL_ERROR;
    } else {
        *list = &g_list;
    }
    if (call.rule()) {
        rv = call.rule()->rv;
    }
    return call.finish(rv);
}

CK_RV TableGetFunctionList(CK_FUNCTION_LIST** list) {
    return GetFunctionListImpl(list);
}

[[maybe_unused]] CK_RV GetAuxFunctionListImpl(AuxFunctionList** list) {
    Call call(k_E_GetAuxFunctionList);
    if (call.rule() && !call.rule()->forward) {
        return call.finish(call.rule()->rv);
    }
    CK_RV rv = CKR_OK;
    if (list == nullptr) {
        rv = CKR_ARGUMENTS_BAD;
    } else if (!EnsureTarget()) {
        rv = CKR_GENERAL_ERROR;
    } else if (S().targetAux == nullptr) {
        rv = CKR_FUNCTION_NOT_SUPPORTED;
    } else {
        *list = &g_aux;
    }
    if (call.rule()) {
        rv = call.rule()->rv;
    }
    return call.finish(rv);
}

} // namespace

// The module is built with hidden visibility; only what is marked here is exported.
#define FW_EXPORT __attribute__((visibility("default")))

extern "C" {

FW_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    return GetFunctionListImpl(list);
}

#ifndef IXA_FAULTWRAP_NO_AUX
FW_EXPORT CK_RV E_GetAuxFunctionList(AuxFunctionList** list) {
    return GetAuxFunctionListImpl(list);
}
#endif

FW_EXPORT int FaultWrap_SetTarget(const char* path) {
    UnloadTarget();
    State& s = S();
    std::lock_guard lock(s.targetMutex);
    s.targetPath = path != nullptr ? path : "";
    return 0;
}

FW_EXPORT void FaultWrap_Reset(void) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.calls.fill(0);
    s.totalCalls.fill(0);
    s.rules.fill(Rule{});
    WipeRecords(s);
    s.log.clear();
    s.enter = nullptr;
    s.leave = nullptr;
    s.options = 0;
}

FW_EXPORT int FaultWrap_Set(const char* entry, unsigned long nth, CK_RV rv, unsigned flags) {
    Rule rule;
    rule.rv = rv;
    rule.repeat = (flags & kFaultWrapRepeat) != 0;
    rule.forward = (flags & kFaultWrapForward) != 0;
    return SetRule(EntryIndex(entry), nth, rule);
}

FW_EXPORT int FaultWrap_SetSlotCount(unsigned long nth, CK_ULONG count, unsigned flags) {
    Rule rule;
    rule.slotCount = true;
    rule.value = count;
    rule.repeat = (flags & kFaultWrapRepeat) != 0;
    return SetRule(k_C_GetSlotList, nth, rule);
}

FW_EXPORT int FaultWrap_SetAttributeLength(unsigned long nth, CK_ATTRIBUTE_TYPE type, CK_ULONG length,
                                           unsigned flags) {
    Rule rule;
    rule.attributeLength = true;
    rule.type = type;
    rule.value = length;
    rule.repeat = (flags & kFaultWrapRepeat) != 0;
    return SetRule(k_C_GetAttributeValue, nth, rule);
}

FW_EXPORT int FaultWrap_Clear(const char* entry) {
    const int index = EntryIndex(entry);
    if (index < 0) {
        return -1;
    }
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.rules[index] = Rule{};
    return 0;
}

FW_EXPORT unsigned long FaultWrap_Calls(const char* entry) {
    const int index = EntryIndex(entry);
    if (index < 0) {
        return 0;
    }
    State& s = S();
    std::lock_guard lock(s.mutex);
    return s.calls[index];
}

FW_EXPORT size_t FaultWrap_CallLog(char* buffer, size_t size) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    std::string text;
    for (const unsigned char entry : s.log) {
        if (!text.empty()) {
            text += ' ';
        }
        text += kEntryNames[entry];
    }
    if (buffer != nullptr && size > 0) {
        const std::size_t n = std::min(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}

FW_EXPORT void FaultWrap_ClearLog(void) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.calls.fill(0);
    WipeRecords(s);
    s.log.clear();
}

FW_EXPORT int FaultWrap_LastCall(const char* entry, FaultWrapRecord* out) {
    const int index = EntryIndex(entry);
    if (index < 0 || out == nullptr) {
        return 0;
    }
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!s.recorded[index]) {
        return 0;
    }
    *out = s.records[index];
    return 1;
}

FW_EXPORT int FaultWrap_CallRecord(unsigned long sequence, FaultWrapRecord* out) {
    if (sequence == 0 || out == nullptr) {
        return 0;
    }
    State& s = S();
    std::lock_guard lock(s.mutex);
    const FaultWrapRecord& record = s.history[(sequence - 1) % kHistorySize];
    if (record.sequence != sequence) {
        return 0;
    }
    *out = record;
    return 1;
}

FW_EXPORT void FaultWrap_SetHooks(FaultWrapHook enter, FaultWrapHook leave) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.enter = enter;
    s.leave = leave;
}

FW_EXPORT void FaultWrap_SetOptions(unsigned options) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.options = options;
}

} // extern "C"
