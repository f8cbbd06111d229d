// Where the programs take a secret (a PIN, a password) from: a file, an environment variable, or the
// terminal with echo off. Never from the command line, where every other user could read it.
#pragma once

#include "base/regular_file.h"
#include "base/secure_buffer.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

// A secret is one line of at most this many bytes; a longer first line is refused, not cut.
inline constexpr std::size_t kMaxSecretLine = 4096;

struct SecretSource {
    std::string file;        // read the first line of this file ("-": standard input)
    std::string environment; // read this environment variable
};

// Whether a secret typed at the terminal is asked for a second time. A new PIN is: a typing error
// would otherwise lock its owner out. A current PIN is not: the token checks it.
enum class TypedTwice { kNo, kYes };

// Thrown when the secret was typed twice and the two differ.
class SecretMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when there is no secret to be had. what() says why in English, for the developer tools; a
// program that speaks its user's language words it from the fields.
class SecretUnavailable : public std::runtime_error {
public:
    enum class Reason {
        kNotGiven,     // no file named, the variable unset, and standard input is no terminal
        kNoTerminal,   // standard input is a terminal, but the terminal cannot be opened
        kNothingTyped, // the terminal's input ended before a line was typed
        kUnreadable,   // the file cannot be read: `read` and `limit` say why
        kEmpty,        // the file (or standard input) holds nothing
        kLineTooLong,  // the first line is longer than kMaxSecretLine bytes
    };
    // Where the secret was to come from.
    enum class From { kNowhere, kFile, kStandardInput, kTerminal };

    SecretUnavailable(const std::string& message, Reason reason, From from, std::string path = {})
        : std::runtime_error(message), reason(reason), from(from), path(std::move(path)) {}

    Reason reason;
    From from;
    std::string path;         // the file, for From::kFile
    FileReadResult read = {}; // for kUnreadable: the reader's status and error (no bytes)
    std::size_t limit = 0;    // the reader's limit then
};

// How a secret is named: `what` in the messages of SecretUnavailable::what(), and the prompts a
// terminal shows, which a program gives in its user's language. Empty prompts are "WHAT: " and
// "WHAT again: ".
struct SecretName {
    std::string what;
    std::string prompt = {};
    std::string again = {};
};

// Reads the secret named `name.what` ("SO PIN", "user PIN"): from the file when one is named (its
// first line; "-" for standard input; only a regular file, never a FIFO or a device), else from the
// variable when it is set, else from the terminal when standard input is one. Throws SecretUnavailable
// when there is no secret to be had, and SecretMismatch when the two typed differ.
SecureBytes ReadSecret(const SecretSource& source, const SecretName& name,
                       TypedTwice twice = TypedTwice::kYes);

// The same, asked for in English.
SecureBytes ReadSecret(const SecretSource& source, const std::string& what,
                       TypedTwice twice = TypedTwice::kYes);
