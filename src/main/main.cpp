// korval-updater: keeps the SD card of an FPGA board in step with the update server.
#include <curl/curl.h>

#include <chrono>
#include <csignal>

#include "arch_list.h"
#include "cli.h"
#include "console.h"

using namespace korval;

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const CommandLine cmd = ParseOrExit(argc, argv);
  // A peer that closes a connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);  // before any thread starts

  if (cmd.command == "version") {
    PrintBanner();
    return 0;
  }
  if (cmd.command == "arch-list") {
    if (!cmd.no_self_upd) {
      // self-update check goes here
    }
    return RunArchList();
  }
  (void)start;
  check(Error("this command is not available yet"));
  return 1;
}
