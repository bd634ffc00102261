// korval-man: writes the manual page of korval-updater. Runs on the build host, also in
// a cross build, so it reads the declaration compiled for the host.
#include <cstdio>
#include <string>

#include "cli_grammar.h"
#include "man_page.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korval-man <output file> <version>\n");
    return 1;
  }
  const std::string page =
      korval::man::ManPage(korval::cli::ProgramGrammar(), "korval-updater", argv[2]);
  FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(page.data(), 1, page.size(), out) == page.size();
  if (std::fclose(out) != 0 || !ok) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
