// The C boundary of our PKCS#11 modules: no exception may leave an entry into the caller's C code, so
// each entry runs its work through Guard.
#pragma once

#include <new>
#include <p11-kit/pkcs11.h>

namespace p11 {

// Runs `f` and turns any exception it throws into a return code.
template <class F> CK_RV Guard(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

} // namespace p11
