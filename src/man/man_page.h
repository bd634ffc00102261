// The manual page of korval-updater, made from the command-line declaration: the flags,
// commands and arguments with the same names and help texts as --help, plus short
// sections on what a run does, the environment, exit statuses and files.
#pragma once

#include <string>
#include <string_view>

#include "cli_grammar.h"

namespace korval::man {

// Text for a roff line: backslashes and hyphens escaped, and a leading "." or "'"
// protected so that it is never read as a request.
std::string RoffText(std::string_view text);

// The whole page in man(7) macros, section 1, titled `app_name` at `version`.
std::string ManPage(const cli::Grammar& grammar, std::string_view app_name,
                    std::string_view version);

}  // namespace korval::man
