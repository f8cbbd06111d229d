// The folder of the running program. The programs find what is installed with them (the language file,
// the modules) from there, so an install works under any prefix, and so does a package unpacked anywhere.
#pragma once

#include <string>

// Read through /proc/self/exe; empty when the link cannot be read.
std::string ExecutableDir();
