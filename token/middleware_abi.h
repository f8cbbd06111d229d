// The middleware's vendor interface, as the tool and the software token both see it.
//
// A middleware library exports two entry points: the standard C_GetFunctionList and
// E_GetAuxFunctionList, which hands out the vendor table below. The table is laid out like
// CK_FUNCTION_LIST (a version, then one function pointer per entry); the tool uses its first three
// entries. This header is the one place where that layout is written down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <p11-kit/pkcs11.h>

extern "C" {

#pragma pack(push, 1)

// The block the initialisation entry takes. Field order and the fixed values are part of the
// interface; the three texts are NUL-terminated 8-bit strings owned by the caller.
// 59 bytes with 32-bit pointers, 71 with 64-bit ones.
struct TokenInitParams {
    std::uint8_t fixed1; // always kTokenInitFixed1
    std::uint8_t fixed2; // always kTokenInitFixed2
    const char* label;
    std::uint32_t reserved1;
    const char* soPin;
    const char* userPin;
    std::uint8_t soMaxTries;
    std::uint8_t userMaxTries;
    std::uint8_t fixed9; // always kTokenInitFixed9
    std::uint8_t fixed0; // always 0
    std::uint32_t publicMemorySize;
    std::uint32_t privateMemorySize;
    std::uint8_t reserved2[21];
    std::uint32_t fixed16; // always kTokenInitFixed16
    std::uint32_t fixed8;  // always kTokenInitFixed8
};

// The record the counter entry fills; bytes 4 to 7 belong to the middleware.
struct PinCounters {
    std::uint8_t soMaxTries;
    std::uint8_t soTriesLeft;
    std::uint8_t userMaxTries;
    std::uint8_t userTriesLeft;
    std::uint8_t reserved[4];
};

#pragma pack(pop)

inline constexpr std::uint8_t kTokenInitFixed1 = 1;
inline constexpr std::uint8_t kTokenInitFixed2 = 2;
inline constexpr std::uint8_t kTokenInitFixed9 = 9;
inline constexpr std::uint32_t kTokenInitFixed16 = 16;
inline constexpr std::uint32_t kTokenInitFixed8 = 8;

// The second argument of the label entry; the tool always passes this value and two null pointers.
inline constexpr CK_ULONG kSetLabelMode = 1;

// The vendor attribute that names the key container an object belongs to.
inline constexpr CK_ATTRIBUTE_TYPE CKA_IXA_CONTAINER_NAME = 0x80455053UL;

typedef CK_RV (*AuxInitTokenFn)(CK_SLOT_ID slot, TokenInitParams* params);
typedef CK_RV (*AuxSetTokenLabelFn)(CK_SLOT_ID slot, CK_ULONG mode, void* reserved1, void* reserved2,
                                    const char* utf8Label);
typedef CK_RV (*AuxGetPinCountersFn)(CK_SLOT_ID slot, PinCounters* counters);

struct AuxFunctionList {
    CK_VERSION version;
    AuxInitTokenFn E_InitToken;
    AuxSetTokenLabelFn E_SetTokenLabel;
    AuxGetPinCountersFn E_GetPinCounters;
};

// The vendor table's entries in its order, for code that handles each alike: X(Name) for each E_Name.
#define IXA_P11_AUX_ENTRIES(X)                                                                               \
    X(InitToken)                                                                                             \
    X(SetTokenLabel)                                                                                         \
    X(GetPinCounters)

typedef CK_RV (*E_GetAuxFunctionListFn)(AuxFunctionList** list);

} // extern "C"

static_assert(sizeof(TokenInitParams) == 47 + 3 * sizeof(void*), "59 bytes on 32-bit, 71 on 64-bit");
static_assert(offsetof(TokenInitParams, label) == 2);
static_assert(offsetof(TokenInitParams, reserved1) == 2 + sizeof(void*));
static_assert(offsetof(TokenInitParams, soPin) == 6 + sizeof(void*));
static_assert(offsetof(TokenInitParams, userPin) == 6 + 2 * sizeof(void*));
static_assert(offsetof(TokenInitParams, soMaxTries) == 6 + 3 * sizeof(void*));
static_assert(offsetof(TokenInitParams, fixed9) == 8 + 3 * sizeof(void*));
static_assert(offsetof(TokenInitParams, publicMemorySize) == 10 + 3 * sizeof(void*));
static_assert(offsetof(TokenInitParams, privateMemorySize) == 14 + 3 * sizeof(void*));
static_assert(offsetof(TokenInitParams, reserved2) == 18 + 3 * sizeof(void*));
static_assert(offsetof(TokenInitParams, fixed16) == 39 + 3 * sizeof(void*));
static_assert(offsetof(TokenInitParams, fixed8) == 43 + 3 * sizeof(void*));

static_assert(sizeof(PinCounters) == 8);
static_assert(offsetof(PinCounters, userTriesLeft) == 3);

// Entry n of the vendor table sits where entry n of CK_FUNCTION_LIST would.
static_assert(offsetof(AuxFunctionList, E_InitToken) == offsetof(CK_FUNCTION_LIST, C_Initialize));
static_assert(offsetof(AuxFunctionList, E_SetTokenLabel) == offsetof(CK_FUNCTION_LIST, C_Finalize));
static_assert(offsetof(AuxFunctionList, E_GetPinCounters) == offsetof(CK_FUNCTION_LIST, C_GetInfo));

#define IXA_P11_AUX_COUNT(Name) +1
static_assert(sizeof(AuxFunctionList) == offsetof(AuxFunctionList, E_InitToken) +
                                             (0 IXA_P11_AUX_ENTRIES(IXA_P11_AUX_COUNT)) * sizeof(void*),
              "IXA_P11_AUX_ENTRIES must name every entry of AuxFunctionList");
#undef IXA_P11_AUX_COUNT
