// The C boundary: the two exported entry points and the tables. Every standard entry the bridge does
// not answer itself goes to the module unchanged, through one forwarding template.
#include "bridge/bridge.h"
#include "p11/entries.h"

#include <type_traits>
#include <utility>

namespace {

template <auto Member, class Fn = std::remove_cvref_t<decltype(std::declval<CK_FUNCTION_LIST&>().*Member)>>
struct Forward;

// Calls the module's entry of the same place; an entry the module leaves empty is not supported.
template <auto Member, class... A> struct Forward<Member, CK_RV (*)(A...)> {
    static CK_RV Call(A... args) {
        return bridge::WithTarget([&](CK_FUNCTION_LIST& f) {
            const auto entry = f.*Member;
            return entry != nullptr ? entry(args...) : CKR_FUNCTION_NOT_SUPPORTED;
        });
    }
};

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// Every entry goes to the module, but for those the bridge answers itself.
constexpr CK_FUNCTION_LIST MakeFunctionList() {
    CK_FUNCTION_LIST t{};
    t.version = {2, 40};
#define BRIDGE_FORWARD(Name) t.C_##Name = &Forward<&CK_FUNCTION_LIST::C_##Name>::Call;
    IXA_P11_ENTRIES(BRIDGE_FORWARD)
#undef BRIDGE_FORWARD
    t.C_Initialize = bridge::Initialize;
    t.C_Finalize = bridge::Finalize;
    t.C_GetFunctionList = GetFunctionList;
    t.C_CloseSession = bridge::CloseSession;
    t.C_CloseAllSessions = bridge::CloseAllSessions;
    t.C_Login = bridge::Login;
    t.C_SetPIN = bridge::SetPIN;
    t.C_CreateObject = bridge::CreateObject;
    t.C_CopyObject = bridge::CopyObject;
    t.C_DestroyObject = bridge::DestroyObject;
    t.C_GetAttributeValue = bridge::GetAttributeValue;
    t.C_SetAttributeValue = bridge::SetAttributeValue;
    t.C_FindObjectsInit = bridge::FindObjectsInit;
    t.C_FindObjects = bridge::FindObjects;
    t.C_FindObjectsFinal = bridge::FindObjectsFinal;
    t.C_GenerateKeyPair = bridge::GenerateKeyPair;
    return t;
}

constinit CK_FUNCTION_LIST kFunctionList = MakeFunctionList();

AuxFunctionList kAuxFunctionList = {
    {1, 0},
    bridge::InitTokenFromBlock,
    bridge::SetTokenLabel,
    bridge::GetPinCounters,
};

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &kFunctionList;
    return CKR_OK;
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return GetFunctionList(list);
}

extern "C" __attribute__((visibility("default"))) CK_RV E_GetAuxFunctionList(AuxFunctionList** list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &kAuxFunctionList;
    return CKR_OK;
}
