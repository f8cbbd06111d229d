#include "cli/invocation.h"

#include "admin/token_choice.h"
#include "cli/cause_texts.h"
#include "cli/command_support.h"
#include "token/context.h"

#include <algorithm>
#include <optional>
#include <set>

namespace cli {

namespace {

// Options that would put a secret on the command line, with where the secret belongs instead.
struct Refusal {
    const char* option;
    const char* variable;
    const char* fileOption;
};
constexpr Refusal kSecretOptions[] = {
    {"--pin", "IXA_PIN", "--pin-file"},
    {"--user-pin", "IXA_PIN", "--pin-file"},
    {"--so-pin", "IXA_SO_PIN", "--so-pin-file"},
    {"--new-pin", "IXA_NEW_PIN", "--new-pin-file"},
    {"--new-so-pin", "IXA_NEW_SO_PIN", "--new-so-pin-file"},
    {"--password", "IXA_PFX_PASSWORD", "--pfx-password-file"},
    {"--pfx-password", "IXA_PFX_PASSWORD", "--pfx-password-file"},
};

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// An option with a value may be given once: of `--slot 1 --slot 2` or `--pin-file a --pin-file b`,
// taking either value would act on something the other word did not mean, so the line is refused. A
// repeated flag (`--json --json`, `-y --yes`) means the same as one and is taken: refusing it would
// catch no mistake.
void NoteValued(std::set<std::string>& given, const std::string& option) {
    if (!given.insert(option).second) {
        throw Usage{Text(LangKey::kCliGivenTwice, {option})};
    }
}

// The token a --token URI names. A URI may carry what ixa-admin never takes from it: a PIN (the PIN
// comes from where every PIN comes from, never from the command line), a module (the middleware
// setting names it) or path attributes it cannot match against a token; such a URI is refused rather
// than half followed. Vendor query attributes ("x-…") are no instruction to this program and are passed
// over.
p11::Uri TokenUriArgument(const std::string& text) {
    p11::UriError error;
    std::optional<p11::Uri> uri = p11::ParseUri(text, error);
    if (!uri) {
        throw Usage{Text(LangKey::kCliTokenNeedsUri, {UriErrorText(error)})};
    }
    for (const std::string& name : uri->queryAttributes) {
        if (name == "pin-value" || name == "pin-source") {
            throw Usage{Text(LangKey::kCliUriNoPin, {name})};
        }
        if (name == "module-name" || name == "module-path") {
            throw Usage{Text(LangKey::kCliUriNoModule, {name})};
        }
    }
    if (!uri->otherPathAttributes.empty()) {
        throw Usage{Text(LangKey::kCliUriOtherAttribute, {uri->otherPathAttributes.front()})};
    }
    return *uri;
}

} // namespace

Invocation Parse(const std::vector<std::string>& words) {
    Invocation call;
    const std::vector<std::string> globalValued = {"--slot", "--serial", "--token"};
    std::set<std::string> givenValued;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        std::optional<std::string> inlineValue;
        if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos) {
            inlineValue = word.substr(word.find('=') + 1);
            word = word.substr(0, word.find('='));
        }
        for (const Refusal& refusal : kSecretOptions) {
            if (word == refusal.option) {
                throw Usage{Text(LangKey::kCliSecretOnCommandLine,
                                 {word.substr(2), refusal.variable, refusal.fileOption})};
            }
        }
        if (word == "--help" || word == "-h") {
            call.help = true;
        } else if (word == "--version") {
            call.version = true;
        } else if (word == "--json") {
            call.json = true;
            call.args.json = true;
        } else if (word == "--yes" || word == "-y") {
            call.args.yes = true;
        } else if (Contains(globalValued, word)) {
            if (!inlineValue && i + 1 >= words.size()) {
                throw Usage{Text(LangKey::kCliNeedsValue, {word})};
            }
            NoteValued(givenValued, word);
            std::string& value = word == "--slot" ? call.slot : word == "--serial" ? call.serial : call.token;
            value = inlineValue ? *inlineValue : words[++i];
            if (value.empty()) {
                throw Usage{
                    Text(LangKey::kCliNeedsValue, {word})}; // an empty one would quietly mean the first token
            }
        } else if (call.command == nullptr && word.rfind("-", 0) != 0) {
            for (const Command& command : Commands()) {
                if (word == command.name) {
                    call.command = &command;
                }
            }
            if (call.command == nullptr) {
                throw Usage{Text(LangKey::kCliUnknownCommand, {word})};
            }
        } else if (word.rfind("-", 0) == 0 && word != "-") {
            if (call.command == nullptr) {
                throw Usage{Text(LangKey::kCliUnknownOption, {word})};
            }
            if (Contains(call.command->flags, word)) {
                call.args.options[word] = "";
            } else if (Contains(call.command->valued, word)) {
                if (!inlineValue && i + 1 >= words.size()) {
                    throw Usage{Text(LangKey::kCliNeedsValue, {word})};
                }
                NoteValued(givenValued, word);
                call.args.options[word] = inlineValue ? *inlineValue : words[++i];
            } else {
                throw Usage{Text(LangKey::kCliNoSuchOption, {call.command->name, word})};
            }
        } else {
            call.args.positional.push_back(word);
        }
    }
    if (call.help || call.version) {
        return call;
    }
    if (call.command == nullptr) {
        throw Usage{Text(LangKey::kCliNoCommand)};
    }
    const std::size_t given = call.args.positional.size();
    if (given < call.command->minPositional || given > call.command->maxPositional) {
        throw Usage{
            given < call.command->minPositional
                ? Text(LangKey::kCliNeedsArgument, {call.command->name})
                : Text(LangKey::kCliExtraArgument, {call.command->name, call.args.positional.back()})};
    }
    if (!call.slot.empty() + !call.serial.empty() + !call.token.empty() > 1) {
        throw Usage{Text(LangKey::kCliOneTokenOption)};
    }
    return call;
}

// Points the token layer at the token the operator named, and binds it: a token swapped into its slot
// while a long command runs is refused rather than worked on.
void ChooseToken(const Invocation& call) {
    TokenRequest request;
    if (!call.slot.empty()) {
        if (call.slot.find_first_not_of("0123456789") != std::string::npos || call.slot.size() > 9) {
            throw Usage{Text(LangKey::kCliSlotNumber, {call.slot})};
        }
        request.slot = static_cast<CK_SLOT_ID>(std::stoul(call.slot));
    }
    if (!call.serial.empty()) {
        request.serial = call.serial;
    }
    if (!call.token.empty()) {
        request.uri = TokenUriArgument(call.token);
    }
    TokenContext context;
    const TokenChoice choice = ChooseRequestedToken(request, context);
    switch (choice.status) {
    case TokenChoiceStatus::kChosen:
        if (request.serial) {
            BindToken(TokenIdentity{*choice.slot, *request.serial});
        } else if (request.slot || request.uri) {
            // An empty slot binds nothing: the command says there is no token, or waits for one. A URI
            // binds the token it was found to fit, unless another took its place since.
            bool bound = false;
            for (const TokenSlot& token : ListTokens(context).value_or(std::vector<TokenSlot>{})) {
                if (token.present && token.slot == *choice.slot &&
                    (!request.uri || TokenFits(*request.uri, token))) {
                    BindToken(TokenIdentity{token.slot, token.serial});
                    bound = true;
                }
            }
            if (request.uri && !bound) {
                break;
            }
        }
        return;
    case TokenChoiceStatus::kNoList:
        throw CommandError{kExitNoToken, Text(LangKey::kCliNoMiddleware), std::nullopt, Value::Object()};
    case TokenChoiceStatus::kAmbiguous:
        throw CommandError{kExitNoToken, Text(LangKey::kCliManyTokensFit, {call.token}), std::nullopt,
                           Value::Object()};
    case TokenChoiceStatus::kNoSuchToken:
        break;
    }
    throw CommandError{kExitNoToken,
                       request.uri ? Text(LangKey::kCliNoTokenFits, {call.token})
                                   : Text(LangKey::kCliNoTokenWithSerial, {call.serial}),
                       std::nullopt, Value::Object()};
}

} // namespace cli
