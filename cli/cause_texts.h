// Why ixa-admin could not read or write a file, get a secret or take a URI, in the user's language. The
// libraries below report these as values (base/ and p11/ read no language file); the words are here.
#pragma once

#include "base/file_writer.h"
#include "base/regular_file.h"
#include "base/secret_input.h"
#include "p11/uri.h"

#include <cstddef>
#include <string>

namespace cli {

// The cause of a failed system call: a text of its own for the causes a user meets (a missing file, no
// permission, a full disk …), the system's words for a rarer one.
std::string ErrorNumberText(int error);

// Why a read did not give the file ("larger than 4096 bytes", "a folder, not a file" …). Empty for Read.
std::string ReadFailureText(const FileReadResult& result, std::size_t limit);

// Why a write failed ("a symbolic link, which is never followed" …). Empty for Written.
std::string WriteFailureText(const FileWriteResult& result);

// Why there is no secret. `name` is the secret's name in the user's language; `environment` and
// `fileOption` are where it may be given.
std::string SecretUnavailableText(const SecretUnavailable& refusal, const std::string& name,
                                  const std::string& environment, const std::string& fileOption);

// Why a text is no PKCS#11 URI, naming the attribute at fault.
std::string UriErrorText(const p11::UriError& error);

} // namespace cli
