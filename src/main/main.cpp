// korval-updater: keeps the SD card of an FPGA board in step with the update server.
#include <chrono>
#include <string>
#include <vector>

#include "arch_list.h"
#include "cli.h"
#include "update/selfupdate.h"
#include "update/signed_fetch.h"
#include "http/transport.h"
#include "console.h"
#include "platform/platform.h"
#include "program_keys.h"
#include "signature/public_keys.h"
#include "sync.h"

using namespace korval;

namespace {

// The keys built into this executable, and the time their signatures' validity is judged
// at. A build without keys checks no signature.
update::SignatureCheck ProgramSignatureCheck() {
  update::SignatureCheck signatures;
  check(signature::PublicKeys::FromPem(build::kPublicKeys, signatures.keys));
  signatures.now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return signatures;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> args = platform::EnterMain(argc, argv);
  const CommandLine cmd = ParseOrExit(args);
  http::StartHttp();  // before any thread starts

  if (cmd.command == "version") {
    PrintBanner();
    return 0;
  }
  const update::SignatureCheck signatures = ProgramSignatureCheck();
  // The self-update check comes before anything else the commands print; a new copy
  // of the program runs with our arguments and ends the process.
  if (!cmd.no_self_upd) {
    update::CheckUpdate(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()),
                        signatures);
  }
  if (cmd.command == "arch-list") return RunArchList(signatures);
  RunSync({.arch = cmd.arch,
           .root = cmd.root,
           .transfers = cmd.transfers,
           .verify = cmd.verify,
           .start = start,
           .signatures = signatures});
  return 0;
}
