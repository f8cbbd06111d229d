#include "cli/output.h"

#include "base/utf.h"
#include "cli/cause_texts.h"
#include "cli/command_support.h"
#include "text/visible_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace cli {

Value Value::String(std::string_view text) {
    Value v;
    v.kind = Kind::kString;
    v.text = text;
    return v;
}

Value Value::Number(long long number) {
    Value v;
    v.kind = Kind::kNumber;
    v.number = number;
    return v;
}

Value Value::Bool(bool flag) {
    Value v;
    v.kind = Kind::kBool;
    v.flag = flag;
    return v;
}

Value Value::Array() {
    Value v;
    v.kind = Kind::kArray;
    return v;
}

Value& Value::add(std::string name, Value value) {
    members.emplace_back(std::move(name), std::move(value));
    return *this;
}

Value& Value::push(Value value) {
    items.push_back(std::move(value));
    return *this;
}

namespace {

// JSON text is UTF-8 and cannot carry raw bytes. A byte where no well-formed UTF-8 sequence starts
// (a label or a name as the token holds it) is written as the four characters \xNN, the form the text
// output shows it in, so the string stays valid and the byte can still be told.
void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t length = Utf8SequenceAt(text.substr(i), cp);
        if (length == 0) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\\\x%02x", static_cast<unsigned char>(text[i]));
            out += escaped;
            ++i;
            continue;
        }
        switch (cp) {
        case U'"':
            out += "\\\"";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\t':
            out += "\\t";
            break;
        default:
            if (cp < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
                out += escaped;
            } else {
                out.append(text.substr(i, length));
            }
        }
        i += length;
    }
    out += '"';
}

void AppendJson(std::string& out, const Value& value) {
    switch (value.kind) {
    case Value::Kind::kString:
        AppendJsonString(out, value.text);
        break;
    case Value::Kind::kNumber:
        out += std::to_string(value.number);
        break;
    case Value::Kind::kBool:
        out += value.flag ? "true" : "false";
        break;
    case Value::Kind::kObject: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.members) {
            if (!first) {
                out += ',';
            }
            first = false;
            AppendJsonString(out, name);
            out += ':';
            AppendJson(out, member);
        }
        out += '}';
        break;
    }
    case Value::Kind::kArray: {
        out += '[';
        bool first = true;
        for (const Value& item : value.items) {
            if (!first) {
                out += ',';
            }
            first = false;
            AppendJson(out, item);
        }
        out += ']';
        break;
    }
    }
}

bool IsScalar(const Value& value) {
    return value.kind != Value::Kind::kObject && value.kind != Value::Kind::kArray;
}

// Strings come from the token and its certificates: a control character or a stray byte in a name
// must not reach the terminal as it is (see text/visible_text.h).
std::string ScalarText(const Value& value) {
    switch (value.kind) {
    case Value::Kind::kString:
        return VisibleText(value.text);
    case Value::Kind::kNumber:
        return std::to_string(value.number);
    case Value::Kind::kBool:
        return Text(value.flag ? LangKey::kCliYes : LangKey::kCliNo);
    default:
        return {};
    }
}

void AppendText(std::string& out, const Value& value, int indent) {
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    if (value.kind == Value::Kind::kObject) {
        for (const auto& [name, member] : value.members) {
            if (IsScalar(member)) {
                out += pad + VisibleText(name) + ": " + ScalarText(member) + "\n";
            } else if (member.kind == Value::Kind::kArray && member.items.empty()) {
                out += pad + VisibleText(name) + ": " + Text(LangKey::kCliNone) + "\n";
            } else {
                out += pad + VisibleText(name) + ":\n";
                AppendText(out, member, indent + 1);
            }
        }
        return;
    }
    if (value.kind == Value::Kind::kArray) {
        bool first = true;
        for (const Value& item : value.items) {
            if (IsScalar(item)) {
                out += pad + "- " + ScalarText(item) + "\n";
                continue;
            }
            if (!first) {
                out += "\n";
            }
            first = false;
            AppendText(out, item, indent);
        }
        return;
    }
    out += pad + ScalarText(value) + "\n";
}

struct RvEntry {
    CK_RV rv;
    const char* name;
};

// The results a token, the middleware or the tool's own layers give back in practice.
constexpr RvEntry kRvNames[] = {
    {CKR_OK, "CKR_OK"},
    {CKR_CANCEL, "CKR_CANCEL"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
    {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED"},
};

} // namespace

std::string ToJson(const Value& value) {
    std::string out;
    AppendJson(out, value);
    return out;
}

std::string ToText(const Value& value) {
    std::string out;
    AppendText(out, value, 0);
    return out;
}

namespace {
bool g_standardOutputClosed = false;
// The cause of the first write that failed: the stream forgets it, and a later flush may have
// nothing left to fail on.
int g_writeError = 0;
} // namespace

void WriteStandardOutput(std::string_view bytes) {
    if (g_standardOutputClosed) {
        return;
    }
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() && g_writeError == 0) {
        g_writeError = errno != 0 ? errno : EIO;
    }
}

int CloseStandardOutput() {
    if (g_standardOutputClosed) {
        return 0;
    }
    g_standardOutputClosed = true;
    // errno is cleared before each step, so a failure is told by its own cause and not by an older
    // one. A stream that failed earlier may give no cause of its own; a later step usually does.
    int error = g_writeError;
    bool failed = error != 0;
    const auto step = [&](bool ok) {
        if (!ok) {
            failed = true;
            if (error == 0) {
                error = errno;
            }
        }
        errno = 0;
    };
    errno = 0;
    std::cout.flush();
    step(std::cout.good());
    step(std::fflush(stdout) == 0);
    step(std::ferror(stdout) == 0);
    // Started with standard output closed and wrote nothing to it (export-cert -o): nothing was lost.
    const bool closeFailed = std::fclose(stdout) != 0;
    step(!closeFailed || (errno == EBADF && !failed));
    if (failed && error == 0) {
        error = EIO;
    }
    return error;
}

bool StandardOutputClosed() {
    return g_standardOutputClosed;
}

std::string StandardOutputFailure(int error) {
    return Text(LangKey::kCliStandardOutputFailed, {ErrorNumberText(error)});
}

std::string RvName(CK_RV rv) {
    for (const RvEntry& entry : kRvNames) {
        if (entry.rv == rv) {
            return entry.name;
        }
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(rv));
    return hex;
}

} // namespace cli
