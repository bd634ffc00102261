#include "update/selfupdate.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/console_out.h"
#include "build_config.h"
#include "update/api.h"
#include "update/download.h"
#include "json/json.h"
#include "file/partial_marker.h"
#include "update/transfer.h"
#include "platform/platform.h"

namespace korval::update {
namespace {

// Misspelt on purpose: the system's own text, which users and their scripts know as is.
constexpr const char* kCheckingLine = "> Cheking for new version...{}...";
constexpr unsigned kExecutableMode = 0755;
constexpr auto kRunCheckLimit = std::chrono::seconds(10);
// Plenty for the title line the check looks for.
constexpr size_t kRunCheckOutputLimit = 64 * 1024;
constexpr const char* kEndUnknown =
    "the new release may be cut short: the server closed the connection without a length";

// The version document's "latest" member: as the check line prints it (an absent member
// prints like null), and the release label when it is a text.
struct LatestRelease {
  std::string shown;
  const std::string* label = nullptr;  // into the document; null unless a text
};

LatestRelease ReadLatest(const json::Map& document) {
  auto it = document.find("latest");
  if (it == document.end()) return {json::JsonValue{}.ToText(), nullptr};
  return {it->second.ToText(), std::get_if<std::string>(&it->second.value)};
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

// Beside the executable: the download of a release, and the lock of one self-update at a
// time.
constexpr const char* kDownloadSuffix = ".tmp";
constexpr const char* kLockSuffix = ".lock";

// Everything that must hold of a downloaded release before any of it is executed.
Error CheckBeforeRun(const std::string& path) { return platform::VerifyExecutable(path); }

// Runs the downloaded copy with "version": it must end with status 0 within the limit
// and print the title line of a build for this system and processor.
Error CheckNewCopy(const std::string& path) {
  if (Error err = CheckBeforeRun(path)) return err;
  platform::SetPermissions(path, kExecutableMode);
  std::string output;
  int status = 0;
  if (Error err = platform::RunCaptured(path, {path, "version"}, kRunCheckLimit,
                                        kRunCheckOutputLimit, output, status)) {
    return Error("the new release did not run: " + err.text());
  }
  if (status != 0) {
    return Error(fmt::format("the new release did not run: exit status {}", status));
  }
  if (!HasTitleLine(output)) {
    return Error(fmt::format("the new release is not a build for {}/{}", build::kOs, build::kArch));
  }
  return Error();
}

// The download that an earlier check left beside the executable with its marker (cut, or
// refused its rename) is of a release that the server no longer offers once the running
// one is its newest: it goes, file and marker, unless another copy is updating.
void RemoveLeftDownload() {
  std::string executable;
  if (Error err = platform::ExecutablePath(executable)) return;
  const std::string temporary = executable + kDownloadSuffix;
  const file::CardBoundary beside(DirectoryPart(temporary));
  std::optional<file::PartialOrigin> origin;
  if (Error err = file::ReadPartialMarker(beside, temporary, origin)) return;
  if (!origin.has_value()) return;
  platform::FileLock lock;
  bool busy = false;
  if (Error err = lock.TryLock(executable + kLockSuffix, busy)) return;
  if (!busy) file::RemoveFileAndMarker(beside, temporary);
}

}  // namespace

bool HasTitleLine(std::string_view output) {
  const std::string identity = fmt::format(" {}/{}", build::kOs, build::kArch);
  constexpr std::string_view kTitle = "KORVAL UPDATER ";
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "KORVAL UPDATER LABEL OS/ARCH": any label without blanks, this build's identity.
    if (line.starts_with(kTitle) && line.ends_with(identity)) {
      const std::string_view label =
          line.substr(kTitle.size(), line.size() - kTitle.size() - identity.size());
      if (!label.empty() && label.find_first_of(" \t") == std::string_view::npos) return true;
    }
    start = end + 1;
  }
  return false;
}

void CheckUpdate(const std::vector<std::string>& args) {
  Out(fmt::format(kCheckingLine, build::kVersion));

  json::Map document;
  if (checkErr(GetVersionDocument(document))) return;

  const LatestRelease release = ReadLatest(document);
  Out(text::ForTerminal(release.shown) + "...");
  if (release.label != nullptr && *release.label == build::kVersion) {
    Out("OK\n");
    RemoveLeftDownload();
    return;
  }
  Out("UPDATE\n");

  std::string executable;
  if (checkErr(platform::ExecutablePath(executable))) return;
  Out(fmt::format("> Updating myself to {}/{} {}\n", build::kOs, build::kArch,
                  text::ForTerminal(release.shown)));
  if (release.label == nullptr) {
    checkErr(Error("the version document holds no release label"));
    return;
  }

  // One self-update at a time: a second copy started meanwhile goes on with its version.
  platform::FileLock lock;
  bool busy = false;
  if (Error err = lock.TryLock(executable + kLockSuffix, busy)) {
    checkErr(err);
    return;
  }
  if (busy) {
    checkErr(Error("another copy of the program is updating it"));
    return;
  }

  const std::string temporary = executable + kDownloadSuffix;
  const std::string url = EndpointUrl(fmt::format("/download/bin/{}/{}", build::kOs, build::kArch));
  DownloadResult result;
  // The .tmp keeps its marker until it has been installed, so that one left by an earlier
  // run (the rename refused, or the run cut) is taken up only for the same release; a
  // .tmp without a marker is written anew. The batch is never committed: the marker goes
  // once the file is in place.
  const file::CardBoundary beside(DirectoryPart(temporary));
  file::CommitBatch keep_marked(beside, DirectoryPart(temporary));
  const DownloadOptions options{
      .https_only = true, .boundary = beside, .batch = &keep_marked, .marker_required = true};
  if (checkErr(Download(*release.label, temporary, url, result, options))) return;
  // Whatever came back must be whole, a program for this system, and one that runs and
  // says it is this system's build, before it takes our place: a foreign file, a cut
  // body or a splice of two releases never replaces the program.
  Error err = result.end_known ? CheckNewCopy(temporary) : Error(kEndUnknown);
  if (err) {
    checkErr(err);
    file::RemoveFileAndMarker(beside, temporary);
    return;
  }
  // Its data on the device before it takes the program's place.
  platform::SyncVolume(temporary);
  if (Error moved = platform::RenameReplace(temporary, executable)) {
    Out(fmt::format("  Update ERROR: {}\n", moved.text()));
    Out(fmt::format("  Please move by yourself {} to {}\n", temporary, executable));
    return;
  }
  file::RemovePartialMarker(beside, temporary);
  RunNewCopy(executable, args);
}

}  // namespace korval::update
