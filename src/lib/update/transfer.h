// One transfer: one URL fetched into one destination path, with the probe, the
// continuation of a file already there, directory creation and file times, over a
// transport of its own. The preparation (the probe, the GET up to its answer, the
// destination opened) runs on the caller's thread inside Start; the body is copied on a
// background thread while the caller reads the byte count and waits for the end (or
// inside Start too, when it came whole with the answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "digest/sha256.h"
#include "file/card_boundary.h"
#include "http/transport.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace korval::file {
class CommitBatch;
}  // namespace korval::file

namespace korval::update {

// The settings of one transfer, and of the Download that runs it.
struct TransferOptions {
  // Refuse every request, redirects included, that is not HTTPS.
  bool https_only = false;
  // Directories at or above the boundary's root are never created: when the root has
  // gone, the transfer fails instead of writing somewhere else. Once the root lies on
  // another device than the boundary noted, nothing is created or written ("the card is
  // gone"). The default boundary creates any directory and checks nothing.
  file::CardBoundary boundary{};
  // The largest file the destination's file system holds: a longer file fails before
  // any of its body is written.
  std::optional<int64_t> largest_file{};
  // For a download: where a finished file's commit waits (its data flushed, then its
  // marker removed); null commits it before PendingDownload::ShowAndFinish returns. The
  // transfer itself never commits.
  file::CommitBatch* batch = nullptr;
  // A file found at the destination is taken up (found complete, or continued) only when
  // it carries a partial-file marker: a file without one is written anew.
  bool marker_required = false;
  // What the file must be, when known (a catalog's "size" and "sha256"): a transfer whose
  // file is of another length fails before or as soon as that shows, one of other content
  // at its end.
  std::optional<int64_t> expected_size{};
  std::optional<digest::Sha256Digest> expected_sha256{};
  // Computes the content's digest (content_sha256()) even when none is expected.
  bool hash_content = false;
  // The finished file is read back from the device itself and compared with the digest
  // of what was written; a download commits it at once, never with a batch.
  bool read_back = false;
};

class Transfer {
 public:
  // Probes, sends the GET and opens the destination; returns once the body copy runs in
  // the background or the transfer has already ended. Never fails itself: a failure is
  // the transfer's error().
  static Transfer Start(std::string destination, std::string url, TransferOptions options = {});
  // The same over the given transport instead of a new one of the platform's.
  static Transfer Start(std::string destination, std::string url, TransferOptions options,
                        std::unique_ptr<http::Transport> transport);

  Transfer(Transfer&&) noexcept;
  Transfer& operator=(Transfer&&) noexcept;
  ~Transfer();  // waits for the background copy

  // Bytes already present plus bytes written; safe to call at any time.
  int64_t BytesComplete() const;
  // Waits until the transfer has ended or `deadline` has come; true when it has ended.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  void Wait() const;
  bool Ended() const;
  // Waits for the end, then closes the transfer's connections (an ended transfer may
  // wait long for its turn to be shown).
  void CloseConnections();

  // Read only after the end.
  const Error& error() const;
  // The file the transfer wrote (the derived path when the destination is a directory).
  const std::string& destination() const;
  // Whether the destination asked for is a directory: destination() is then the file
  // inside it that an answer named (the directory itself until one did).
  bool into_directory() const;
  // The file the transfer found or created at destination(), as it saw it (its identity
  // among others); none when it never saw one. A cleanup removes only that file.
  const std::optional<platform::FileStatus>& seen_file() const;
  // The boundary the transfer writes within (its options').
  const file::CardBoundary& boundary() const;
  // The HTTP version of the last answer, kUnknown when none came.
  http::HttpVersion http_version() const;
  // After success: whether the file carries a partial-file marker that still has to be
  // committed (its data flushed, then the marker removed) before the file counts as
  // present.
  bool needs_commit() const;
  // After success: whether the body's end was told by its framing (a length met, a last
  // chunk, an HTTP/2 stream end) or the file was found complete, rather than by the
  // server closing the connection, which a cut connection looks like too.
  bool end_known() const;
  // After failure: whether the file at the destination is to be left as it is (something
  // that is no marker stands at its marker's path), rather than removed.
  bool keeps_destination() const;
  // After success: the SHA-256 of the file's content, when it was computed (a digest
  // expected, hash_content or read_back set).
  const std::optional<digest::Sha256Digest>& content_sha256() const;

  struct State;

 private:
  explicit Transfer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

using platform::DirectoryPart;  // a path helper of platform/path.h

}  // namespace korval::update
