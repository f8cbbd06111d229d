// In-process control of the fault-injecting middleware (fault_wrap.h) for GoogleTest suites.
//
// The wrapper is loaded once per process under the same path the middleware setting names, so the
// token layer's dlopen and this control share one instance. The handle is kept until the process
// ends, which also keeps the software token behind it loaded between tests.
#pragma once

#include "tests/support/fault_wrap.h"

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Paths of the modules built with the tests (absolute).
std::string FaultWrapPath();      // libixa_faultwrap.so
std::string FaultWrapNoAuxPath(); // libixa_faultwrap_noaux.so, without E_GetAuxFunctionList
std::string SoftTokenPath();      // libixa_softtoken.so; empty when it is not built

class FaultWrap {
public:
    // The instance loaded from `path` (default: FaultWrapPath()). Throws std::runtime_error when
    // the library cannot be loaded.
    static FaultWrap& At(const std::string& path);
    static FaultWrap& Get() { return At(FaultWrapPath()); }

    void setTarget(const std::string& path);
    // Forgets rules, counts, the log, records, hooks and options.
    void reset();
    // The Nth call of `entry` from now (1 = the next) answers `rv`; flags kFaultWrapRepeat,
    // kFaultWrapForward. Throws on an unknown entry, so a typo cannot pass silently.
    void fail(const std::string& entry, unsigned long nth, CK_RV rv, unsigned flags = 0);
    // The Nth C_GetSlotList call from now reports `count` slots and writes none.
    void reportSlotCount(unsigned long nth, CK_ULONG count, unsigned flags = 0);
    // The Nth C_GetAttributeValue call from now gives attribute `type` as `length` bytes long.
    void reportAttributeLength(unsigned long nth, CK_ATTRIBUTE_TYPE type, CK_ULONG length,
                               unsigned flags = 0);
    void clear(const std::string& entry);

    unsigned long calls(const std::string& entry) const;
    // Entry names in call order since the last reset or clearLog().
    std::vector<std::string> callLog() const;
    void clearLog();
    std::optional<FaultWrapRecord> lastCall(const std::string& entry) const;
    // The records of every call of `entry` still in the wrapper's history, oldest first.
    std::vector<FaultWrapRecord> records(const std::string& entry) const;

    void setHooks(FaultWrapHook enter, FaultWrapHook leave);
    void setOptions(unsigned options);

private:
    explicit FaultWrap(void* handle);

    void* handle_;
    int (*setTarget_)(const char*);
    void (*reset_)();
    int (*set_)(const char*, unsigned long, CK_RV, unsigned);
    int (*setSlotCount_)(unsigned long, CK_ULONG, unsigned);
    int (*setAttributeLength_)(unsigned long, CK_ATTRIBUTE_TYPE, CK_ULONG, unsigned);
    int (*clear_)(const char*);
    unsigned long (*calls_)(const char*);
    size_t (*callLog_)(char*, size_t);
    void (*clearLog_)();
    int (*lastCall_)(const char*, FaultWrapRecord*);
    int (*callRecord_)(unsigned long, FaultWrapRecord*);
    void (*setHooks_)(FaultWrapHook, FaultWrapHook);
    void (*setOptions_)(unsigned);
};

} // namespace testsupport
