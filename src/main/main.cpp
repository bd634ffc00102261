// korval-updater: keeps the SD card of an FPGA board in step with the update server.
#include <chrono>
#include <string>
#include <vector>

#include "arch_list.h"
#include "cli.h"
#include "update/selfupdate.h"
#include "http/transport.h"
#include "console.h"
#include "platform/platform.h"
#include "program_keys.h"
#include "sync.h"

using namespace korval;

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> args = platform::EnterMain(argc, argv);
  const CommandLine cmd = ParseOrExit(args);
  http::StartHttp();  // before any thread starts

  if (cmd.command == "version") {
    PrintBanner();
    return 0;
  }
  // The self-update check comes before anything else the commands print; a new copy
  // of the program runs with our arguments and ends the process.
  if (!cmd.no_self_upd) {
    update::CheckUpdate(
        std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  }
  if (cmd.command == "arch-list") return RunArchList();
  RunSync({.arch = cmd.arch,
           .root = cmd.root,
           .transfers = cmd.transfers,
           .verify = cmd.verify,
           .start = start});
  return 0;
}
