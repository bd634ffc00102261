// korval-updater: keeps the SD card of an FPGA board in step with the update server.
#include <chrono>

#include "cli.h"
#include "console.h"

using namespace korval;

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const CommandLine cmd = ParseOrExit(argc, argv);

  if (cmd.command == "version") {
    PrintBanner();
    return 0;
  }
  (void)start;
  check(Error("this command is not available yet"));
  return 1;
}
