// For suites that run programs through sh and read back what they wrote.
#pragma once

#include <string>

namespace testsupport {

// `word` in single quotes for sh, each single quote in it written as '\''.
std::string Quote(const std::string& word);

// The bytes of the file at `path`, or the empty string when it cannot be read.
std::string ReadAll(const std::string& path);

} // namespace testsupport
