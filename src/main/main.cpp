// korval-updater: keeps the SD card of an FPGA board in step with the update server.
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "arch_list.h"
#include "cli.h"
#include "client/selfupdate.h"
#include "client/transport.h"
#include "console.h"
#include "sync.h"

using namespace korval;

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const CommandLine cmd = ParseOrExit(argc, argv);
  // A peer that closes a connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  client::StartHttp();  // before any thread starts

  if (cmd.command == "version") {
    PrintBanner();
    return 0;
  }
  // The self-update check comes before anything else the commands print; a new copy
  // of the program runs with our arguments and ends the process.
  if (!cmd.no_self_upd) client::CheckUpdate(std::vector<std::string>(argv + 1, argv + argc));
  if (cmd.command == "arch-list") return RunArchList();
  RunSync(cmd.arch, cmd.root, start);
  return 0;
}
