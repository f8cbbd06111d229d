#include "admin/token_choice.h"

TokenChoice FindToken(const TokenRequest& request, const std::optional<std::vector<TokenSlot>>& tokens) {
    if (!request.serial) {
        return {TokenChoiceStatus::kChosen, request.slot};
    }
    if (!tokens) {
        return {TokenChoiceStatus::kNoList, std::nullopt};
    }
    for (const TokenSlot& token : *tokens) {
        if (token.present && token.serial == *request.serial &&
            (!request.slot || token.slot == *request.slot)) {
            return {TokenChoiceStatus::kChosen, token.slot};
        }
    }
    return {TokenChoiceStatus::kNoSuchToken, std::nullopt};
}

TokenChoice ChooseRequestedToken(const TokenRequest& request, TokenContext& context) {
    std::optional<std::vector<TokenSlot>> tokens;
    if (request.serial) {
        tokens = ListTokens(context);
    }
    const TokenChoice choice = FindToken(request, tokens);
    if (choice.status == TokenChoiceStatus::kChosen) {
        ChooseTokenSlot(choice.slot);
    }
    return choice;
}
