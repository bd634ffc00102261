/*
 * Downloads a file to a local path and keeps a console line up to date meanwhile. UpdateFile
 * derives label, URL and destination from a catalog entry and passes them to Download, which
 * starts a Transfer, wakes at each beat to print the byte count, and reports the outcome once the
 * transfer has ended.
 */
#include "client/download.h"

#include <chrono>

#include <fmt/format.h>

#include "base/console_out.h"
#include "client/api.h"
#include "client/transfer.h"
#include "platform/platform.h"

namespace korval::client {
namespace {

constexpr auto kRedrawPeriod = std::chrono::milliseconds(500);
constexpr size_t kDisplayNameLimit = 40;

}  // namespace

std::string TransferDisplayName(std::string_view text) {
  // A text of 41 bytes comes out as 43: three for the ellipsis and the last 40.
  if (text.size() <= kDisplayNameLimit) return std::string(text);
  // Counts bytes: the cut may split a multi-byte character.
  return "\xE2\x80\xA6" + std::string(text.substr(text.size() - kDisplayNameLimit));
}

Error Download(std::string_view display_name, const std::string& destination,
               const std::string& url, int64_t& bytes, DownloadOptions options) {
  bytes = 0;
  Out(fmt::format("  - Downloading {}...", display_name));
  Transfer transfer = Transfer::Start(destination, url, {.https_only = options.https_only});
  // Redraw on a fixed 500 ms beat until the transfer ends; a late beat is not made up.
  auto tick = std::chrono::steady_clock::now() + kRedrawPeriod;
  while (!transfer.WaitUntil(tick)) {
    const int64_t complete = transfer.BytesComplete();
    // The carriage return moves back to the start of the line, so the new figure overwrites the
    // old one.
    Out(fmt::format("\r  - Downloading {}...{}...", display_name,
                    ByteSizeText(static_cast<uint64_t>(complete))));
    tick += kRedrawPeriod;
    const auto now = std::chrono::steady_clock::now();
    // If the beat of 500 ms is handled until 1700 ms, the one due at 1000 is dropped and the next
    // falls at 2200.
    if (tick < now) tick = now + kRedrawPeriod;
  }
  if (const Error& err = transfer.error()) {
    Out(fmt::format("FAIL ({})\n", err.text()));
    Out("  - Deleting failed donwload\n");
    platform::Remove(destination);  // nothing there is fine
    return err;
  }
  Out("OK\n");
  bytes = transfer.BytesComplete();
  return Error();
}

int64_t UpdateFile(std::string_view arch, std::string_view root, const file::File& entry,
                   Error& error) {
  const std::string display = TransferDisplayName(entry.path + "/" + entry.name);
  // Architecture and identifier go into the URL unchanged.
  const std::string url = EndpointUrl(fmt::format("/api/files/download/{}/{}", arch, entry.id));
  int64_t bytes = 0;
  // The assignment also clears an old error in the caller's variable when the download succeeds.
  error = Download(display, entry.CompleteFileName(root), url, bytes);
  return bytes;
}

int64_t UpdateFile(std::string_view arch, std::string_view root, const file::File& entry) {
  Error ignored;
  return UpdateFile(arch, root, entry, ignored);
}

}  // namespace korval::client
