#include "update/selfupdate.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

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

// This build's key among the document's "builds", as in the download path.
std::string BuildIdentity() { return fmt::format("{}/{}", build::kOs, build::kArch); }

// "a number", "an object": the kind of a value as a fault text names it.
std::string KindWithArticle(const json::JsonValue& value) {
  static constexpr std::array<const char*, std::variant_size_v<decltype(value.value)>> kKinds = {
      "null", "a boolean", "a number", "a string", "an array", "an object"};
  return kKinds[value.value.index()];
}

// The member `key` of an object; null when it is absent or null.
const json::JsonValue* MemberOf(const json::JsonObject& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || std::holds_alternative<std::nullptr_t>(it->second.value)) {
    return nullptr;
  }
  return &it->second;
}

// The object that `value` holds; a fault naming its kind otherwise.
Error AsObject(const json::JsonValue& value, const json::JsonObject*& out) {
  const auto* object = std::get_if<std::shared_ptr<json::JsonObject>>(&value.value);
  if (object == nullptr) return Error("it is not an object but " + KindWithArticle(value));
  out = object->get();
  return Error();
}

// A whole number of bytes, every one of which a double holds exactly.
Error ReadEntrySize(const json::JsonObject& entry, int64_t& out) {
  const json::JsonValue* size = MemberOf(entry, json::entry_key::kSize);
  if (size == nullptr) return Error("it has no size");
  const double* number = std::get_if<double>(&size->value);
  if (number == nullptr) {
    return Error("its size is not a number of bytes but " + KindWithArticle(*size));
  }
  constexpr double kLargestExact = 9007199254740992.0;  // 2^53
  if (!(*number >= 0 && *number <= kLargestExact && std::trunc(*number) == *number)) {
    return Error(fmt::format("its size {} is not a number of bytes", size->ToText()));
  }
  out = static_cast<int64_t>(*number);
  return Error();
}

Error ReadEntryDigest(const json::JsonObject& entry, digest::Sha256Digest& out) {
  const json::JsonValue* sha256 = MemberOf(entry, json::entry_key::kSha256);
  if (sha256 == nullptr) return Error("it has no sha256");
  const std::string* text = std::get_if<std::string>(&sha256->value);
  if (text == nullptr) {
    return Error("its sha256 is not 64 lowercase hexadecimal digits but " +
                 KindWithArticle(*sha256));
  }
  std::optional<digest::Sha256Digest> digest = digest::ParseSha256Hex(*text);
  if (!digest.has_value()) {
    constexpr size_t kShown = 64;
    const std::string shown = text->size() <= kShown ? *text : text->substr(0, kShown) + "...";
    return Error(fmt::format("its sha256 {} is not 64 lowercase hexadecimal digits", Quote(shown)));
  }
  out = *digest;
  return Error();
}

Error ReadEntry(const json::JsonValue& value, ReleaseContent& out) {
  const json::JsonObject* entry = nullptr;
  if (Error err = AsObject(value, entry)) return err;
  if (Error err = ReadEntrySize(*entry, out.size)) return err;
  return ReadEntryDigest(*entry, out.sha256);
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

constexpr const char* kDiffers = "the release differs from the version document: ";

// Whether the file at `path` is, byte for byte, the release `expected` describes.
Error CheckContent(const file::CardBoundary& beside, const std::string& path,
                   const ReleaseContent& expected) {
  digest::BackgroundSha256 hash;
  if (Error err = beside.ReadFile(path, false, [&hash](const char* data, size_t size) {
        hash.Update(data, size);
        return Error();
      })) {
    return err;
  }
  const uint64_t size = hash.size();
  digest::Sha256Digest sha256{};
  if (Error err = hash.Finish(sha256)) return err;
  if (size != static_cast<uint64_t>(expected.size)) {
    return Error(fmt::format("{}{} bytes, expected {} bytes", kDiffers, size, expected.size));
  }
  if (sha256 != expected.sha256) {
    return Error(fmt::format("{}SHA-256 {}, expected {}", kDiffers, digest::Sha256Hex(sha256),
                             digest::Sha256Hex(expected.sha256)));
  }
  return Error();
}

// Everything that must hold of a downloaded release before any of it is executed: the
// content the version document gives, when it gives one, and a program for this system.
Error CheckBeforeRun(const file::CardBoundary& beside, const std::string& path,
                     const std::optional<ReleaseContent>& expected) {
  if (expected.has_value()) {
    if (Error err = CheckContent(beside, path, *expected)) return err;
  }
  return platform::VerifyExecutable(path);
}

// Runs the downloaded copy with "version": it must end with status 0 within the limit
// and print the title line of a build for this system and processor.
Error CheckNewCopy(const file::CardBoundary& beside, const std::string& path,
                   const std::optional<ReleaseContent>& expected) {
  if (Error err = CheckBeforeRun(beside, path, expected)) return err;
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
    return Error("the new release is not a build for " + BuildIdentity());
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

Error ReadReleaseContent(const json::Map& document, std::optional<ReleaseContent>& out) {
  out.reset();
  const json::JsonValue* builds_value = MemberOf(document, "builds");
  if (builds_value == nullptr) return Error();
  const json::JsonObject* builds = nullptr;
  if (Error err = AsObject(*builds_value, builds)) {
    return Error("the version document's builds member is malformed: " + err.text());
  }
  const std::string identity = BuildIdentity();
  const json::JsonValue* entry = MemberOf(*builds, identity);
  if (entry == nullptr) return Error();
  ReleaseContent content;
  if (Error err = ReadEntry(*entry, content)) {
    return Error(fmt::format("the version document's builds entry for {} is malformed: {}",
                             identity, err.text()));
  }
  out = content;
  return Error();
}

Error ReadReleaseContent(const json::Map& document, bool digest_required,
                         std::optional<ReleaseContent>& out) {
  if (Error err = ReadReleaseContent(document, out)) return err;
  if (digest_required && !out.has_value()) {
    return Error("the version document's signature covers no digest of this release");
  }
  return Error();
}

void CheckUpdate(const std::vector<std::string>& args, const SignatureCheck& check) {
  Out(fmt::format(kCheckingLine, build::kVersion));

  json::Map document;
  if (checkErr(GetVersionDocument(document, check))) return;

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
  // A release the document describes in a way that cannot be checked is not fetched.
  std::optional<ReleaseContent> content;
  if (checkErr(ReadReleaseContent(document, !check.keys.empty(), content))) return;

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
  // Whatever came back must be whole, the bytes the version document lists when it lists
  // them, a program for this system, and one that runs and says it is this system's
  // build, before it takes our place: a foreign file, a cut body, an altered byte or a
  // splice of two releases never replaces the program, and where the document lists the
  // release nothing but its bytes is ever run.
  Error err = result.end_known ? CheckNewCopy(beside, temporary, content) : Error(kEndUnknown);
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
