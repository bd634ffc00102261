#include "update/download.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/console_out.h"
#include "update/api.h"
#include "update/partial_file.h"
#include "update/transfer.h"
#include "platform/platform.h"

namespace korval::update {
namespace {

constexpr auto kRedrawPeriod = std::chrono::milliseconds(500);
constexpr size_t kDisplayNameLimit = 40;

// Removes what a failed transfer leaves at `destination`: only the file the transfer
// found or created there, and never a directory (a destination that was a directory
// stays, with a partial file inside it kept marked). A file that is no longer the one the
// transfer saw (another name that the card folds onto the same file, something put there
// meanwhile) stays too. Nothing there is fine; the marker goes with the file.
void RemoveFailedFile(const Transfer& transfer, const std::string& destination) {
  if (transfer.destination() != destination || !transfer.seen_file()) return;
  platform::FileStatus now;
  if (Error err = platform::Stat(destination, now)) {
    if (err.IsNotFound()) platform::RemoveFile(PartialMarkerPath(destination));
    return;
  }
  if (now.is_directory || !now.SameFile(*transfer.seen_file())) return;
  if (!platform::RemoveFile(destination)) platform::RemoveFile(PartialMarkerPath(destination));
}

}  // namespace

std::string TransferDisplayName(std::string_view text) {
  if (text.size() <= kDisplayNameLimit) return std::string(text);
  // Counts bytes: the cut may split a multi-byte character.
  return "\xE2\x80\xA6" + std::string(text.substr(text.size() - kDisplayNameLimit));
}

Error Download(std::string_view display_name, const std::string& destination,
               const std::string& url, DownloadResult& result, const DownloadOptions& options) {
  result = DownloadResult();
  Out(fmt::format("  - Downloading {}...", display_name));
  Transfer transfer = Transfer::Start(destination, url, options);
  // Redraw on a fixed 500 ms beat until the transfer ends; a late beat is not made up.
  auto tick = std::chrono::steady_clock::now() + kRedrawPeriod;
  while (!transfer.WaitUntil(tick)) {
    const int64_t complete = transfer.BytesComplete();
    Out(fmt::format("\r  - Downloading {}...{}...", display_name,
                    text::ByteSizeText(static_cast<uint64_t>(complete))));
    tick += kRedrawPeriod;
    const auto now = std::chrono::steady_clock::now();
    if (tick < now) tick = now + kRedrawPeriod;
  }
  Error err = transfer.error();
  if (!err && transfer.needs_commit() && options.batch == nullptr) {
    CommitBatch now(DirectoryPart(transfer.destination()));
    now.Add(transfer.destination());
    err = now.Commit();
  }
  if (err) {
    OutFail(err);
    if (transfer.keeps_destination()) return err;  // left for the user to look at
    Out("  - Deleting failed donwload\n");
    RemoveFailedFile(transfer, destination);
    return err;
  }
  if (transfer.needs_commit() && options.batch != nullptr) options.batch->Add(transfer.destination());
  Out("OK\n");
  result.bytes = transfer.BytesComplete();
  result.end_known = transfer.end_known();
  return Error();
}

Error Download(std::string_view display_name, const std::string& destination,
               const std::string& url, int64_t& bytes, const DownloadOptions& options) {
  DownloadResult result;
  Error err = Download(display_name, destination, url, result, options);
  bytes = result.bytes;
  return err;
}

Error UpdateFile(std::string_view arch, std::string_view root, const file::File& entry,
                 DownloadOptions options, DownloadResult& result) {
  const std::string display = TransferDisplayName(entry.path + "/" + entry.name);
  // Architecture and identifier go into the URL unchanged.
  const std::string url = EndpointUrl(fmt::format("/api/files/download/{}/{}", arch, entry.id));
  options.boundary = std::string(root);
  return Download(display, entry.CompleteFileName(root), url, result, options);
}

int64_t UpdateFile(std::string_view arch, std::string_view root, const file::File& entry) {
  CommitBatch batch{std::string(root)};
  DownloadResult result;
  if (UpdateFile(arch, root, entry, {.batch = &batch}, result)) return 0;
  if (Error err = batch.Commit()) return 0;
  return result.bytes;
}

}  // namespace korval::update
