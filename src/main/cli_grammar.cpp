#include "cli_grammar.h"

namespace korval::cli {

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
              {"arch-list", "List of supported achitectures.", {}},
              {"update",
               "Update architecture over given path. Try update --help.",
               {
                   {"arch", "FPGA Achitecture: use arch-list for supported architectures",
                    &CommandLine::arch},
                   {"path", "SD card root path.", &CommandLine::root},
               }},
          },
  };
  return grammar;
}

}  // namespace korval::cli
