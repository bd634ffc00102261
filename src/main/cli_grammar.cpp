#include "cli_grammar.h"

namespace korval::cli {
namespace {

// Misspelt on purpose: the system's own help texts, which users know as they are.
constexpr const char* kArchListSummary = "List of supported achitectures.";
constexpr const char* kArchArgumentHelp =
    "FPGA Achitecture: use arch-list for supported architectures";

}  // namespace

const Grammar& ProgramGrammar() {
  static const Grammar grammar{
      .flags =
          {
              {"help", "h", "Show context-sensitive help.", nullptr},
              {"no-self-upd", "n", "Don't try to self update.", &CommandLine::no_self_upd},
          },
      .commands =
          {
              {"version", "Display version and exit.", {}},
              {"arch-list", kArchListSummary, {}},
              {"update",
               "Update architecture over given path. Try update --help.",
               {
                   {"arch", kArchArgumentHelp, &CommandLine::arch},
                   {"path", "SD card root path.", &CommandLine::root},
               }},
          },
  };
  return grammar;
}

}  // namespace korval::cli
