#include "client/selfupdate.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/console_out.h"
#include "build_config.h"
#include "client/api.h"
#include "client/download.h"
#include "client/json.h"
#include "platform/platform.h"

namespace korval::client {
namespace {

constexpr unsigned kExecutableMode = 0755;

// The release label as the check line prints it; an absent member prints like null.
std::string LabelText(const Map& document, const std::string** label) {
  *label = nullptr;
  auto it = document.find("latest");
  if (it == document.end()) return JsonValue{}.ToText();
  if (const std::string* text = std::get_if<std::string>(&it->second.value)) *label = text;
  return it->second.ToText();
}

// Runs the installed copy with "-n" in front of our own arguments and ends the process
// with its outcome.
[[noreturn]] void RunNewCopy(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {executable, "-n"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  if (Error err = platform::RunAndWait(executable, argv, status)) {
    Out(err.text() + "\n");
    std::exit(1);
  }
  if (status != 0) {
    Out(fmt::format("exit status {}\n", status));
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace

void CheckUpdate(const std::vector<std::string>& args) {
  Out(fmt::format("> Cheking for new version...{}...", build::kVersion));

  Map document;
  if (checkErr(GetVersionDocument(document))) return;

  const std::string* latest = nullptr;
  Out(LabelText(document, &latest) + "...");
  if (latest != nullptr && *latest == build::kVersion) {
    Out("OK\n");
    return;
  }
  Out("UPDATE\n");
  if (latest == nullptr) {
    checkErr(Error("the version document holds no release label"));
    return;
  }

  std::string executable;
  if (checkErr(platform::ExecutablePath(executable))) return;
  Out(fmt::format("> Updating myself to {}/{} {}\n", build::kOs, build::kArch, *latest));

  const std::string temporary = executable + ".tmp";
  const std::string url =
      EndpointUrl(fmt::format("/download/bin/{}/{}", build::kOs, build::kArch));
  int64_t bytes = 0;
  if (checkErr(Download(*latest, temporary, url, bytes, DownloadOptions{.https_only = true}))) {
    return;
  }
  // Whatever came back must be a program for this system before it takes our place.
  if (Error err = platform::VerifyExecutable(temporary)) {
    checkErr(err);
    platform::Remove(temporary);
    return;
  }
  platform::SetPermissions(temporary, kExecutableMode);
  if (Error err = platform::RenameReplace(temporary, executable)) {
    Out(fmt::format("  Update ERROR: {}\n", err.text()));
    Out(fmt::format("  Please move by yourself {} to {}\n", temporary, executable));
    return;
  }
  RunNewCopy(executable, args);
}

}  // namespace korval::client
