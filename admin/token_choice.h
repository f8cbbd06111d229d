// Which of the plugged tokens a front end works on: ixa-admin names one with --slot, --serial or a
// PKCS#11 URI (--token), the window with its token picker. Both find it by the same rule and point the
// token layer at it with ChooseTokenSlot, so every session of the process, the provider's too, opens on
// that token. Here too, the URIs that name a token and its objects.
#pragma once

#include "p11/uri.h"
#include "token/context.h"

#include <optional>
#include <string>
#include <vector>

// What names a token. Nothing: the first token, whichever it is. A slot and a serial: the token in that
// slot, and only while it carries that serial number (a picker entry read a moment ago may be stale).
// A URI: the one token present whose information has every token attribute the URI gives (token,
// manufacturer, serial, model, slot-id; one that gives none fits every token). Its object attributes
// name no token and are not looked at, so an object's URI picks the token the object is on.
struct TokenRequest {
    std::optional<CK_SLOT_ID> slot;
    std::optional<std::string> serial;
    std::optional<p11::Uri> uri = std::nullopt;
};

enum class TokenChoiceStatus {
    kChosen,
    kNoList,      // a serial or a URI was named and the middleware, or its slot list, could not be read
    kNoSuchToken, // a serial or a URI was named and no token present fits it (in the named slot, if one was)
    kAmbiguous    // a URI fits more than one token present: acting on one of them could be the wrong one
};

struct TokenChoice {
    TokenChoiceStatus status = TokenChoiceStatus::kChosen;
    // The slot to choose; nullopt for the first token. Meaningful only when chosen.
    std::optional<CK_SLOT_ID> slot;
};

// The rule, on a list ListTokens() gave (nullopt: it could not be read). A slot alone is taken as
// named without the list: whether it holds a token is found when a session opens on it (which then
// fails as with no token), and a command that waits for a token may wait on an empty slot. A serial
// is looked for among the tokens whose information could be read, the first in the list winning; a URI
// among them too, but it must fit one token only (a serial is unique, a model or a label may not be).
TokenChoice FindToken(const TokenRequest& request, const std::optional<std::vector<TokenSlot>>& tokens);

// Lists the tokens on `context` when the request needs it, applies the rule and, when a token is
// chosen, points the token layer at it (ChooseTokenSlot). Anything else leaves the choice as it was.
TokenChoice ChooseRequestedToken(const TokenRequest& request, TokenContext& context);

// Whether the token fits every token attribute the URI gives.
bool TokenFits(const p11::Uri& uri, const TokenSlot& token);

// The URI of the token with this information: its label, manufacturer, model and serial number. No slot:
// the URI names the token wherever it is plugged in.
p11::Uri TokenUri(const CK_TOKEN_INFO& info);
