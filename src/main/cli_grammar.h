// The command line declared as data: one generic parser and one help formatter read this
// declaration, so no help or error text is written out case by case.
#pragma once

#include <string_view>
#include <vector>

#include "cli.h"

namespace korval::cli {

// A boolean flag. Every flag belongs to the program as a whole.
struct FlagDecl {
  std::string_view long_name;   // without "--"
  std::string_view short_name;  // one character without "-", or empty
  std::string_view help;
  bool CommandLine::*field = nullptr;  // none: the help flag, which fills no field
};

// A required positional argument of a command, shown as "<name>".
struct ArgDecl {
  std::string_view name;
  std::string_view help;
  std::string CommandLine::*field = nullptr;
};

struct CommandDecl {
  std::string_view name;
  std::string_view help;
  std::vector<ArgDecl> args;
};

// Flags and commands in declaration order, which is also the order of the help text and
// of the suggestions. The help flag comes first among the flags.
struct Grammar {
  std::vector<FlagDecl> flags;
  std::vector<CommandDecl> commands;

  bool IsHelp(const FlagDecl& flag) const { return flag.field == nullptr; }
};

// The program's own command line.
const Grammar& ProgramGrammar();

}  // namespace korval::cli
