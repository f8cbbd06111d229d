// Loading the module the bridge serves, and the little state the bridge keeps besides its searches.
#include "base/settings_file.h"
#include "bridge/bridge.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <vector>

namespace bridge {

namespace {

constexpr char kDefaultModule[] = "p11-kit-proxy.so";
// As for the tool's own settings: a value longer than this is no path.
constexpr std::size_t kMaxValueLength = 4096;

struct ModuleState {
    std::mutex mutex;
    void* handle = nullptr;
    CK_FUNCTION_LIST* target = nullptr;
    PinKind lastRefused = PinKind::User;
};

ModuleState& TheState() {
    static ModuleState state;
    return state;
}

// The one place the bridge speaks: the tool shows its own message, this line says why.
void Complain(const std::string& text) {
    std::fprintf(stderr, "libixa_p11bridge: %s\n", text.c_str());
}

} // namespace

std::string ModuleName() {
    if (const char* value = std::getenv("IXA_BRIDGE_MODULE"); value != nullptr && *value != '\0') {
        return value;
    }
    std::string name;
    std::vector<std::string> problems;
    ReadSettingsFiles(
        [&](std::string_view key, std::string_view value) {
            if (key == "bridge_module" && !value.empty() && value.size() <= kMaxValueLength) {
                name = std::string(value);
            }
        },
        problems);
    return name.empty() ? kDefaultModule : name;
}

CK_FUNCTION_LIST* Target() {
    ModuleState& s = TheState();
    std::lock_guard lock(s.mutex);
    return s.target;
}

void NoteRefusedPin(PinKind pin) {
    ModuleState& s = TheState();
    std::lock_guard lock(s.mutex);
    s.lastRefused = pin;
}

PinKind LastRefusedPin() {
    ModuleState& s = TheState();
    std::lock_guard lock(s.mutex);
    return s.lastRefused;
}

CK_RV Initialize(CK_VOID_PTR args) {
    return p11::Guard([&] {
        ModuleState& s = TheState();
        std::unique_lock lock(s.mutex);
        if (s.target != nullptr) {
            // The module answers a second initialisation the standard's way.
            CK_FUNCTION_LIST* target = s.target;
            lock.unlock();
            return target->C_Initialize(args);
        }
        const std::string name = ModuleName();
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            Complain("cannot load the PKCS#11 module " + name + ": " +
                     (why != nullptr ? why : "unknown error"));
            return CKR_GENERAL_ERROR;
        }
        auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST* target = nullptr;
        if (getFunctionList == nullptr || getFunctionList(&target) != CKR_OK || target == nullptr ||
            target->C_Initialize == nullptr || target->C_Finalize == nullptr) {
            Complain(name + " is not a PKCS#11 module: it gives no function list");
            dlclose(handle);
            return CKR_GENERAL_ERROR;
        }
        if (target->C_Initialize == &Initialize) {
            // Set to itself, the bridge would wait on its own lock for ever.
            Complain(name + " is this bridge; it needs another module to serve");
            dlclose(handle);
            return CKR_GENERAL_ERROR;
        }
        const CK_RV rv = target->C_Initialize(args);
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            char code[32];
            std::snprintf(code, sizeof code, "0x%lX", static_cast<unsigned long>(rv));
            Complain("the PKCS#11 module " + name + " failed to initialise (" + code + ")");
            dlclose(handle);
            return rv;
        }
        s.handle = handle;
        s.target = target;
        s.lastRefused = PinKind::User;
        return rv;
    });
}

CK_RV Finalize(CK_VOID_PTR reserved) {
    return p11::Guard([&] {
        ModuleState& s = TheState();
        std::lock_guard lock(s.mutex);
        if (s.target == nullptr) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        // A module that someone else in the process finalised already is done with just the same.
        const CK_RV rv = s.target->C_Finalize(reserved);
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_NOT_INITIALIZED) {
            return rv;
        }
        ForgetSearches();
        ForgetCachedNames();
        ForgetNameSupport();
        dlclose(s.handle);
        s.handle = nullptr;
        s.target = nullptr;
        return CKR_OK;
    });
}

} // namespace bridge
