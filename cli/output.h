// What a command of ixa-admin reports, and the two ways it is printed: as text for a person, or as
// one JSON object for a script (--json).
#pragma once

#include "token/middleware_abi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

// Exit codes, as --help lists them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1; // the token refused: wrong PIN, locked, value refused
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoToken = 3; // no middleware or no token
inline constexpr int kExitFile = 4;    // a file could not be read or written, or the PFX is bad

// A JSON-shaped value with members in the order they were added, so text and JSON list the fields the
// same way.
struct Value {
    enum class Kind { kString, kNumber, kBool, kObject, kArray };
    Kind kind = Kind::kObject;
    std::string text; // UTF-8
    long long number = 0;
    bool flag = false;
    std::vector<std::pair<std::string, Value>> members;
    std::vector<Value> items;

    static Value String(std::string_view text);
    static Value Number(long long number);
    static Value Bool(bool flag);
    static Value Object() { return {}; }
    static Value Array();

    Value& add(std::string name, Value value);
    Value& add(std::string name, std::string_view text) { return add(std::move(name), String(text)); }
    Value& add(std::string name, const char* text) { return add(std::move(name), String(text)); }
    Value& add(std::string name, long long number) { return add(std::move(name), Number(number)); }
    Value& add(std::string name, bool flag) { return add(std::move(name), Bool(flag)); }
    Value& push(Value value);
};

// JSON text of a value, on one line.
std::string ToJson(const Value& value);
// The value as indented "name: value" lines; arrays of objects as blocks separated by blank lines.
std::string ToText(const Value& value);

// Standard output carries the report, or the certificate that export-cert writes: written through
// here, then flushed and closed once, and checked. A full disk or a closed pipe must not end in
// success with a short file.
void WriteStandardOutput(std::string_view bytes);
// Returns 0 when everything written reached it, else the errno of the first failure (EIO when the
// stream gave none). Only the first call closes it; later calls return 0, the failure having been
// told already.
int CloseStandardOutput();
// True once CloseStandardOutput ran: nothing more may be written to standard output.
bool StandardOutputClosed();
// "cannot write to standard output: no space left on the disk", in the user's language.
std::string StandardOutputFailure(int error);

// The name of a PKCS#11 result ("CKR_PIN_INCORRECT"), or its hex value when the name is not known.
std::string RvName(CK_RV rv);

// A command that could not do its work: the message for the operator, the exit code, and what the
// token answered when that is known.
struct CommandError {
    int exitCode = kExitRefused;
    std::string message;
    std::optional<CK_RV> rv;
    Value details = Value::Object(); // more fields for --json (tries left, ...)
};

} // namespace cli
