// The text of ixa-admin --help, in the language of the language file. Commands, options, variables
// and the example's commands are what a person types, so they stay as they are in every language.
#pragma once

#include <string>

namespace cli {

std::string HelpText();

} // namespace cli
