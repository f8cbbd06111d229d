#include "tests/support/fault_wrap_control.h"

#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::string FaultWrapPath() {
    return IXA_FAULTWRAP_PATH;
}
std::string FaultWrapNoAuxPath() {
    return IXA_FAULTWRAP_NOAUX_PATH;
}
std::string SoftTokenPath() {
    return IXA_SOFTTOKEN_PATH;
}

namespace {

template <class F> F Resolve(void* handle, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        throw std::runtime_error(std::string("fault wrapper lacks ") + name);
    }
    return reinterpret_cast<F>(symbol);
}

} // namespace

FaultWrap& FaultWrap::At(const std::string& path) {
    static std::mutex mutex;
    // Never destroyed: the wrapper stays loaded for the whole process.
    static auto* instances = new std::map<std::string, std::unique_ptr<FaultWrap>>();
    std::lock_guard lock(mutex);
    auto& slot = (*instances)[path];
    if (!slot) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* error = dlerror();
            throw std::runtime_error("cannot load " + path + ": " + (error != nullptr ? error : "?"));
        }
        slot.reset(new FaultWrap(handle));
    }
    return *slot;
}

FaultWrap::FaultWrap(void* handle)
    : handle_(handle), setTarget_(Resolve<decltype(setTarget_)>(handle, "FaultWrap_SetTarget")),
      reset_(Resolve<decltype(reset_)>(handle, "FaultWrap_Reset")),
      set_(Resolve<decltype(set_)>(handle, "FaultWrap_Set")),
      setSlotCount_(Resolve<decltype(setSlotCount_)>(handle, "FaultWrap_SetSlotCount")),
      setAttributeLength_(Resolve<decltype(setAttributeLength_)>(handle, "FaultWrap_SetAttributeLength")),
      clear_(Resolve<decltype(clear_)>(handle, "FaultWrap_Clear")),
      calls_(Resolve<decltype(calls_)>(handle, "FaultWrap_Calls")),
      callLog_(Resolve<decltype(callLog_)>(handle, "FaultWrap_CallLog")),
      clearLog_(Resolve<decltype(clearLog_)>(handle, "FaultWrap_ClearLog")),
      lastCall_(Resolve<decltype(lastCall_)>(handle, "FaultWrap_LastCall")),
      callRecord_(Resolve<decltype(callRecord_)>(handle, "FaultWrap_CallRecord")),
      setHooks_(Resolve<decltype(setHooks_)>(handle, "FaultWrap_SetHooks")),
      setOptions_(Resolve<decltype(setOptions_)>(handle, "FaultWrap_SetOptions")) {}

void FaultWrap::setTarget(const std::string& path) {
    setTarget_(path.c_str());
}

void FaultWrap::reset() {
    reset_();
}

void FaultWrap::fail(const std::string& entry, unsigned long nth, CK_RV rv, unsigned flags) {
    if (set_(entry.c_str(), nth, rv, flags) != 0) {
        throw std::invalid_argument("fault wrapper: no entry " + entry + " or nth 0");
    }
}

void FaultWrap::reportSlotCount(unsigned long nth, CK_ULONG count, unsigned flags) {
    if (setSlotCount_(nth, count, flags) != 0) {
        throw std::invalid_argument("fault wrapper: nth 0");
    }
}

void FaultWrap::reportAttributeLength(unsigned long nth, CK_ATTRIBUTE_TYPE type, CK_ULONG length,
                                      unsigned flags) {
    if (setAttributeLength_(nth, type, length, flags) != 0) {
        throw std::invalid_argument("fault wrapper: nth 0");
    }
}

void FaultWrap::clear(const std::string& entry) {
    if (clear_(entry.c_str()) != 0) {
        throw std::invalid_argument("fault wrapper: no entry " + entry);
    }
}

unsigned long FaultWrap::calls(const std::string& entry) const {
    return calls_(entry.c_str());
}

std::vector<std::string> FaultWrap::callLog() const {
    std::string text(callLog_(nullptr, 0) + 1, '\0');
    text.resize(callLog_(text.data(), text.size()));
    std::vector<std::string> names;
    std::istringstream in(text);
    for (std::string name; in >> name;) {
        names.push_back(name);
    }
    return names;
}

void FaultWrap::clearLog() {
    clearLog_();
}

std::optional<FaultWrapRecord> FaultWrap::lastCall(const std::string& entry) const {
    FaultWrapRecord record{};
    if (lastCall_(entry.c_str(), &record) == 0) {
        return std::nullopt;
    }
    return record;
}

std::vector<FaultWrapRecord> FaultWrap::records(const std::string& entry) const {
    std::vector<FaultWrapRecord> found;
    const std::vector<std::string> log = callLog();
    for (std::size_t i = 0; i < log.size(); ++i) {
        FaultWrapRecord record{};
        if (log[i] == entry && callRecord_(i + 1, &record) != 0) {
            found.push_back(record);
        }
    }
    return found;
}

void FaultWrap::setHooks(FaultWrapHook enter, FaultWrapHook leave) {
    setHooks_(enter, leave);
}

void FaultWrap::setOptions(unsigned options) {
    setOptions_(options);
}

} // namespace testsupport
