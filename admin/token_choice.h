// Which of the plugged tokens a front end works on: ixa-admin names one with --slot or --serial, the
// window with its token picker. Both find it by the same rule and point the token layer at it with
// ChooseTokenSlot, so every session of the process, the provider's too, opens on that token.
#pragma once

#include "token/context.h"

#include <optional>
#include <string>
#include <vector>

// What names a token. Neither: the first token, whichever it is. Both: the token in that slot, and
// only while it carries that serial number (a picker entry read a moment ago may be stale).
struct TokenRequest {
    std::optional<CK_SLOT_ID> slot;
    std::optional<std::string> serial;
};

enum class TokenChoiceStatus {
    kChosen,
    kNoList,     // a serial was named and the middleware, or its slot list, could not be read
    kNoSuchToken // a serial was named and no token present carries it (in the named slot, if one was)
};

struct TokenChoice {
    TokenChoiceStatus status = TokenChoiceStatus::kChosen;
    // The slot to choose; nullopt for the first token. Meaningful only when chosen.
    std::optional<CK_SLOT_ID> slot;
};

// The rule, on a list ListTokens() gave (nullopt: it could not be read). A slot alone is taken as
// named without the list: whether it holds a token is found when a session opens on it (which then
// fails as with no token), and a command that waits for a token may wait on an empty slot. A serial
// is looked for among the tokens whose information could be read, the first in the list winning.
TokenChoice FindToken(const TokenRequest& request, const std::optional<std::vector<TokenSlot>>& tokens);

// Lists the tokens on `context` when the request needs it, applies the rule and, when a token is
// chosen, points the token layer at it (ChooseTokenSlot). Anything else leaves the choice as it was.
TokenChoice ChooseRequestedToken(const TokenRequest& request, TokenContext& context);
