// Every entry of the PKCS#11 function table, named once. The software token, the bridge and the fault
// wrapper build their tables by expanding this list, so none of them can leave an entry out.
//
// IXA_P11_ENTRIES(X) calls X(Name) for each entry C_Name of CK_FUNCTION_LIST, in the table's order;
// an expander pastes the prefix it needs (t.C_##Name, ST_##Name, "C_" #Name). The vendor table's
// entries are listed beside that table, in middleware_abi.h.
#pragma once

#include <cstddef>
#include <iterator>
#include <p11-kit/pkcs11.h>

// Turns one macro list of names into an array of byte offsets within CK_FUNCTION_LIST and proves
// during compilation that list and structure agree. The expander used here takes offsetof of the
// C_ member for each name, so a name the structure lacks does not compile. ListCoversTheTable then
// walks the offsets and expects each to begin where the previous entry ended, and the
// static_assert stops the build when it returns false. Other code expands the same list with its
// own expander. An edit must keep the trailing backslash on each line of the list but the last, or
// the macro ends early.
#define IXA_P11_ENTRIES(X)                                                                                   \
    X(Initialize)                                                                                            \
    X(Finalize)                                                                                              \
    X(GetInfo)                                                                                               \
    X(GetFunctionList)                                                                                       \
    X(GetSlotList)                                                                                           \
    X(GetSlotInfo)                                                                                           \
    X(GetTokenInfo)                                                                                          \
    X(GetMechanismList)                                                                                      \
    X(GetMechanismInfo)                                                                                      \
    X(InitToken)                                                                                             \
    X(InitPIN)                                                                                               \
    X(SetPIN)                                                                                                \
    X(OpenSession)                                                                                           \
    X(CloseSession)                                                                                          \
    X(CloseAllSessions)                                                                                      \
    X(GetSessionInfo)                                                                                        \
    X(GetOperationState)                                                                                     \
    X(SetOperationState)                                                                                     \
    X(Login)                                                                                                 \
    X(Logout)                                                                                                \
    X(CreateObject)                                                                                          \
    X(CopyObject)                                                                                            \
    X(DestroyObject)                                                                                         \
    X(GetObjectSize)                                                                                         \
    X(GetAttributeValue)                                                                                     \
    X(SetAttributeValue)                                                                                     \
    X(FindObjectsInit)                                                                                       \
    X(FindObjects)                                                                                           \
    X(FindObjectsFinal)                                                                                      \
    X(EncryptInit)                                                                                           \
    X(Encrypt)                                                                                               \
    X(EncryptUpdate)                                                                                         \
    X(EncryptFinal)                                                                                          \
    X(DecryptInit)                                                                                           \
    X(Decrypt)                                                                                               \
    X(DecryptUpdate)                                                                                         \
    X(DecryptFinal)                                                                                          \
    X(DigestInit)                                                                                            \
    X(Digest)                                                                                                \
    X(DigestUpdate)                                                                                          \
    X(DigestKey)                                                                                             \
    X(DigestFinal)                                                                                           \
    X(SignInit)                                                                                              \
    X(Sign)                                                                                                  \
    X(SignUpdate)                                                                                            \
    X(SignFinal)                                                                                             \
    X(SignRecoverInit)                                                                                       \
    X(SignRecover)                                                                                           \
    X(VerifyInit)                                                                                            \
    X(Verify)                                                                                                \
    X(VerifyUpdate)                                                                                          \
    X(VerifyFinal)                                                                                           \
    X(VerifyRecoverInit)                                                                                     \
    X(VerifyRecover)                                                                                         \
    X(DigestEncryptUpdate)                                                                                   \
    X(DecryptDigestUpdate)                                                                                   \
    X(SignEncryptUpdate)                                                                                     \
    X(DecryptVerifyUpdate)                                                                                   \
    X(GenerateKey)                                                                                           \
    X(GenerateKeyPair)                                                                                       \
    X(WrapKey)                                                                                               \
    X(UnwrapKey)                                                                                             \
    X(DeriveKey)                                                                                             \
    X(SeedRandom)                                                                                            \
    X(GenerateRandom)                                                                                        \
    X(GetFunctionStatus)                                                                                     \
    X(CancelFunction)                                                                                        \
    X(WaitForSlotEvent)

namespace p11 {

// Where each listed entry sits in the table.
inline constexpr std::size_t kEntryOffsets[] = {
#define IXA_P11_OFFSET(Name) offsetof(CK_FUNCTION_LIST, C_##Name),
    IXA_P11_ENTRIES(IXA_P11_OFFSET)
#undef IXA_P11_OFFSET
};

// Taken from the array rather than written as a number, so it follows the list when an entry is
// added or removed. The list as it stands gives 68. Only function entries are counted: the version
// field at the front of CK_FUNCTION_LIST is not in the list and has no offset in the array.
inline constexpr std::size_t kEntryCount = std::size(kEntryOffsets);

// True when the list names each entry once, in the table's order, and no entry is missing: the offsets
// follow one another from the first entry to the end of the table.
consteval bool ListCoversTheTable() {
    // The walk starts at the first function pointer and not at zero, because CK_FUNCTION_LIST
    // opens with a CK_VERSION and the padding after that depends on pointer alignment and packing.
    // On 64-bit Linux the two version bytes are followed by six bytes of padding, so next begins
    // at 8. Asking offsetof keeps the start right for a packed structure too.
    std::size_t next = offsetof(CK_FUNCTION_LIST, C_Initialize);
    // Throughout the loop, next is the offset at which the coming entry must sit. With 8-byte
    // pointers and a start at 8 it is 8 for Initialize, 16 for Finalize and 24 for GetInfo.
    for (const std::size_t offset : kEntryOffsets) {
        // One comparison catches three mistakes. With the offsets 8, 16 and 24, swapping Finalize
        // and GetInfo yields 24 where 16 is expected, naming Initialize twice yields 8 where 16 is
        // expected, and leaving out Finalize yields 24 where 16 is expected.
        if (offset != next) {
            // The result is a plain yes or no, so the first mismatch settles it. The build error
            // therefore does not say which name is out of place.
            return false;
        }
        // The entries are all function pointers, so the size of one type serves for the whole
        // table. They lie side by side without gaps, since each has the same size and alignment.
        next += sizeof(CK_C_Initialize);
    }
    // An entry missing at the tail leaves every earlier offset matching, so the loop alone would
    // accept it. With 8-byte pointers the 68 entries end at 8 + 68 * 8 = 552, the size of the
    // structure; without WaitForSlotEvent, next would stop at 544 and the result would be false.
    return next == sizeof(CK_FUNCTION_LIST);
}

// Being in the header, the check is repeated in each translation unit that includes it, with that
// build's own pointer size and packing. Code that expands the list may rely on its order because
// of this.
static_assert(ListCoversTheTable(),
              "IXA_P11_ENTRIES must name every entry of CK_FUNCTION_LIST once, in order");

} // namespace p11
