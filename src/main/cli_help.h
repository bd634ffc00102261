// The help texts, laid out from the grammar for 80 columns.
#pragma once

#include <string>
#include <string_view>

#include "cli_grammar.h"

namespace korval::cli {

// The command's name followed by its arguments as "<name>": "update <arch> <path>".
std::string SummaryLine(const CommandDecl& command);

// Help for the program as a whole: usage, flags, commands and a closing hint.
std::string ProgramHelp(const Grammar& grammar, std::string_view app_name);

// Help for one command: usage, its help text, its arguments and the flags.
std::string CommandHelp(const Grammar& grammar, const CommandDecl& command,
                        std::string_view app_name);

}  // namespace korval::cli
