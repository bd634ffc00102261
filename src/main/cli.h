// The command line: the record the program's commands read, and the parse that fills it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korval {

struct CommandLine {
  bool no_self_upd = false;  // "--no-self-upd" / "-n"
  // "version", "arch-list" or "update <arch> <path>".
  std::string command;
  std::string arch;  // update only, unchanged
  std::string root;  // update only, unchanged
  // Update only: how many files are fetched at once (KORVAL_TRANSFERS).
  size_t transfers = 1;
  // Update only: the card's files are checked against the catalog's digests (KORVAL_VERIFY).
  bool verify = false;
};

struct ParseResult {
  enum class Outcome { kAccepted, kHelp, kError };
  Outcome outcome = Outcome::kError;
  CommandLine record;  // filled when accepted
  std::string text;    // the help text (standard output) or the error report (standard error)
};

// Parses the words after argument zero; `app_name` is used in help and error texts.
ParseResult ParseCommandLine(std::string_view app_name, const std::vector<std::string>& words);

// The error report for standard error: "APP: error: " and the first line of the message,
// then each further line indented by the length of that prefix.
std::string ErrorReport(std::string_view app_name, std::string_view message);

// The application name from argument zero under the host's path rules: the last element,
// trailing separators ignored; with `windows_paths` both "\\" and "/" separate and a drive
// ("C:") or share ("\\\\server\\share") prefix is dropped.
std::string AppName(std::string_view argv0, bool windows_paths);

// The value of KORVAL_TRANSFERS (null or empty when unset): a whole number from 1 to
// kMaxTransfers, else an error that names the value.
inline constexpr size_t kMaxTransfers = 16;
Error ParseTransfers(const char* value, size_t& out);

// The value of KORVAL_VERIFY: null or empty is off, "1" on, anything else an error that
// names the value.
Error ParseVerify(const char* value, bool& out);

// Parses the process arguments (argument zero included), and for an update the
// environment's KORVAL_TRANSFERS and KORVAL_VERIFY. Prints help (status 0) or an
// error report (status 1) and ends the process in those cases; returns only an accepted
// command line.
CommandLine ParseOrExit(const std::vector<std::string>& args);

}  // namespace korval
