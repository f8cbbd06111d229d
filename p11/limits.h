// How much of a module's answer our PKCS#11 code is willing to hold. Shared by the tool's token layer and
// the bridge, so both give up on the same attribute.
#pragma once

#include <p11-kit/pkcs11.h>

namespace p11 {

// The largest attribute value read from a module. Certificates, keys and names are far smaller; a length
// beyond it is a module that misbehaves, and its value counts as unreadable rather than being allocated.
inline constexpr CK_ULONG kLargestAttribute = CK_ULONG{1} << 20;

} // namespace p11
