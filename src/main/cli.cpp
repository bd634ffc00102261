#include "cli.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace korval {

// Placeholder until the declared grammar lands: accepts the three commands only.
ParseResult ParseCommandLine(std::string_view, const std::vector<std::string>& words) {
  ParseResult result;
  std::vector<std::string> plain;
  for (const std::string& w : words) {
    if (w == "-n") result.record.no_self_upd = true;
    else plain.push_back(w);
  }
  if (plain.size() == 1 && (plain[0] == "version" || plain[0] == "arch-list")) {
    result.outcome = ParseResult::Outcome::kAccepted;
    result.record.command = plain[0];
  } else if (plain.size() == 3 && plain[0] == "update") {
    result.outcome = ParseResult::Outcome::kAccepted;
    result.record.command = "update <arch> <path>";
    result.record.arch = plain[1];
    result.record.root = plain[2];
  } else {
    result.text = "error: bad command line\n";
  }
  return result;
}

std::string AppName(std::string_view argv0, bool) {
  size_t slash = argv0.find_last_of('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

CommandLine ParseOrExit(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  ParseResult result = ParseCommandLine(AppName(argc > 0 ? argv[0] : "", platform::UsesWindowsPaths()), words);
  if (result.outcome == ParseResult::Outcome::kAccepted) return result.record;
  std::fputs(result.text.c_str(), result.outcome == ParseResult::Outcome::kHelp ? stdout : stderr);
  std::exit(result.outcome == ParseResult::Outcome::kHelp ? 0 : 1);
}

}  // namespace korval
