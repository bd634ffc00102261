// One file from the server into one local path under a live progress line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/byte_size.h"  // the byte figures of the progress line
#include "update/transfer.h"
#include "file/card_boundary.h"
#include "file/catalog.h"

namespace korval::update {

// One set of settings for the transfer and its progress line.
using DownloadOptions = TransferOptions;

struct DownloadResult {
  int64_t bytes = 0;  // bytes complete on success, else 0
  // On success: the body ended by its framing, or the file was found complete; false
  // when only the server closing the connection ended it.
  bool end_known = false;
  // On success: the SHA-256 of the file's content, when the transfer computed it.
  std::optional<digest::Sha256Digest> content_sha256;
};

// Where a transfer's probe and GET run: on a thread of its own from Begin on, so that
// several can be under way at once while their progress lines still come one after
// another, or on the thread that shows it, once it is shown (no thread to hand over to,
// for a transfer shown as soon as it is begun).
enum class StartOn { kOwnThread, kShowingThread };

// A transfer, begun before or at its turn to be shown; its body is copied on a thread of
// its own (unless it came whole with the answer). Destroying one waits for its transfer
// to end.
class PendingDownload {
 public:
  static PendingDownload Begin(std::string destination, std::string url, DownloadOptions options,
                               StartOn start = StartOn::kOwnThread);
  // The transfer of one catalog entry into the card tree below `card` (its boundary,
  // whatever `options` holds: the root is never created). The file must be of the size
  // and digest the entry gives, whatever `options` holds.
  static PendingDownload BeginEntry(std::string_view arch, const file::CardBoundary& card,
                                    const file::File& entry, DownloadOptions options,
                                    StartOn start = StartOn::kOwnThread);

  PendingDownload(PendingDownload&&) noexcept;
  PendingDownload& operator=(PendingDownload&&) noexcept;
  ~PendingDownload();

  // Shows the transfer under its progress line ("  - Downloading NAME...", redrawn every
  // 500 ms) until it ends, then finishes it. On success the file is committed (its data
  // flushed, then its marker removed), or left to the commit batch of the options unless
  // they ask for a read-back, and
  // the line ends with "OK". On failure, the commit's included, the line ends with the
  // failure lines, the file the transfer found or made at the destination (and its
  // marker) is removed, never a directory, and the error is returned. An interrupt keeps
  // the unfinished file and its marker for the next run.
  // NAME shows with its control characters escaped (text::ForTerminal).
  // `while_waiting`, when given, is called every few milliseconds while the transfer is
  // awaited (to begin others as slots free up); it prints nothing.
  Error ShowAndFinish(std::string_view display_name, DownloadResult& result,
                      const std::function<void()>& while_waiting = {});
  // Whether the transfer has ended (its connections are then closed); never blocks.
  bool Ended();
  // Waits for the transfer to end, without showing it (one left to start on the showing
  // thread and never shown was never begun: nothing to wait for).
  void Wait();

 private:
  struct State;
  explicit PendingDownload(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Begins one transfer and shows it at once.
Error Download(std::string_view display_name, const std::string& destination,
               const std::string& url, DownloadResult& result, const DownloadOptions& options = {});

// Fetches one catalog entry into the card tree below `card`, never creating the root
// itself, and shows it at once. With no commit batch in `options` the file is committed
// before it returns.
Error UpdateFile(std::string_view arch, const file::CardBoundary& card, const file::File& entry,
                 DownloadOptions options, DownloadResult& result);

// The name a progress line shows for a text: the text itself up to 40 bytes, else "…"
// followed by its last 40 bytes.
std::string TransferDisplayName(std::string_view text);

}  // namespace korval::update
