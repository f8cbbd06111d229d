// Where the programs take a secret (a PIN, a password) from: a file, an environment variable, or the
// terminal with echo off. Never from the command line, where every other user could read it.
#pragma once

#include "base/secure_buffer.h"

#include <cstddef>
#include <stdexcept>
#include <string>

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

// Reads the secret named `what` ("SO PIN", "user PIN"): from the file when one is named (its first
// line; "-" for standard input; only a regular file, never a FIFO or a device), else from
// the variable when it is set, else from the terminal when standard input is one. Throws
// std::runtime_error with a message for the user when there is no secret to be had.
SecureBytes ReadSecret(const SecretSource& source, const std::string& what,
                       TypedTwice twice = TypedTwice::kYes);
