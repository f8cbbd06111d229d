#include "admin/token_choice.h"

bool TokenFits(const p11::Uri& uri, const TokenSlot& token) {
    const auto fits = [](const std::optional<std::string>& wanted, const std::string& value) {
        return !wanted || *wanted == value;
    };
    return token.present && fits(uri.token, token.label) && fits(uri.manufacturer, token.manufacturer) &&
           fits(uri.serial, token.serial) && fits(uri.model, token.model) &&
           (!uri.slotId || *uri.slotId == token.slot);
}

TokenChoice FindToken(const TokenRequest& request, const std::optional<std::vector<TokenSlot>>& tokens) {
    if (!request.serial && !request.uri) {
        return {TokenChoiceStatus::kChosen, request.slot};
    }
    if (!tokens) {
        return {TokenChoiceStatus::kNoList, std::nullopt};
    }
    std::optional<CK_SLOT_ID> found;
    for (const TokenSlot& token : *tokens) {
        if (!token.present || (request.slot && token.slot != *request.slot) ||
            (request.serial && token.serial != *request.serial) ||
            (request.uri && !TokenFits(*request.uri, token))) {
            continue;
        }
        if (!request.uri) {
            return {TokenChoiceStatus::kChosen, token.slot};
        }
        if (found) {
            return {TokenChoiceStatus::kAmbiguous, std::nullopt};
        }
        found = token.slot;
    }
    if (found) {
        return {TokenChoiceStatus::kChosen, found};
    }
    return {TokenChoiceStatus::kNoSuchToken, std::nullopt};
}

TokenChoice ChooseRequestedToken(const TokenRequest& request, TokenContext& context) {
    std::optional<std::vector<TokenSlot>> tokens;
    if (request.serial || request.uri) {
        tokens = ListTokens(context);
    }
    const TokenChoice choice = FindToken(request, tokens);
    if (choice.status == TokenChoiceStatus::kChosen) {
        ChooseTokenSlot(choice.slot);
    }
    return choice;
}

p11::Uri TokenUri(const CK_TOKEN_INFO& info) {
    p11::Uri uri;
    uri.token = TokenField(info.label, sizeof info.label);
    uri.manufacturer = TokenField(info.manufacturerID, sizeof info.manufacturerID);
    uri.model = TokenField(info.model, sizeof info.model);
    uri.serial = TokenSerial(info);
    return uri;
}
