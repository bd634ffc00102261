// Feeds arbitrary word lists (the input split at NUL bytes) to the command-line parser:
// every outcome must be accepted, help or an error, and help and errors must have text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) words.clear();

  using Outcome = korval::ParseResult::Outcome;
  const korval::ParseResult result = korval::ParseCommandLine("upd", words);
  switch (result.outcome) {
    case Outcome::kAccepted:
      if (result.record.command != "update <arch> <path>" &&
          ((result.record.command != "version" && result.record.command != "arch-list") ||
           !result.record.arch.empty() || !result.record.root.empty())) {
        std::abort();
      }
      break;
    case Outcome::kHelp:
      if (!result.text.starts_with("Usage: upd ")) std::abort();
      break;
    case Outcome::kError:
      if (!result.text.starts_with("upd: error: ") || !result.text.ends_with("\n")) std::abort();
      break;
    default: std::abort();
  }
  return 0;
}
