// The text of ixa-admin --help.
#pragma once

namespace cli {

extern const char* const kHelp;

} // namespace cli
