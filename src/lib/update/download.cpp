#include "update/download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/console_out.h"
#include "update/api.h"
#include "file/partial_marker.h"
#include "update/transfer.h"
#include "platform/platform.h"

namespace korval::update {
namespace {

constexpr auto kRedrawPeriod = std::chrono::milliseconds(500);
// Misspelt on purpose: the system's own text, which users and their scripts know as is.
constexpr std::string_view kDeletingFailedLine = "  - Deleting failed donwload\n";
// How often a shown transfer's wait lets the caller look after the others.
constexpr auto kServicePeriod = std::chrono::milliseconds(10);
constexpr size_t kDisplayNameLimit = 40;

// Removes what a failed transfer leaves at its destination: only the file the transfer
// found or created there, and never a directory (a destination that was a directory
// stays, with a partial file inside it kept marked). A file that is no longer the one the
// transfer saw (another name that the card folds onto the same file, something put there
// meanwhile) stays too. Nothing there is fine; the marker goes with the file.
void RemoveFailedFile(const Transfer& transfer) {
  if (transfer.into_directory() || !transfer.seen_file()) return;
  const std::string& destination = transfer.destination();
  const file::CardBoundary& card = transfer.boundary();
  platform::FileStatus now;
  if (Error err = card.Stat(destination, now)) {
    if (err.IsNotFound()) file::RemovePartialMarker(card, destination);
    return;
  }
  if (now.is_directory || !now.SameFile(*transfer.seen_file())) return;
  file::RemoveFileAndMarker(card, destination);
}

// Redraws the progress line on a fixed 500 ms beat until the transfer ends; a late beat
// is not made up. `while_waiting`, when given, is called every few milliseconds.
void ShowUntilEnded(const Transfer& transfer, std::string_view display_name,
                    const std::function<void()>& while_waiting) {
  using Clock = std::chrono::steady_clock;
  auto tick = Clock::now() + kRedrawPeriod;
  for (;;) {
    if (transfer.WaitUntil(while_waiting ? std::min(tick, Clock::now() + kServicePeriod) : tick)) {
      break;
    }
    if (while_waiting) {
      while_waiting();
      if (Clock::now() < tick) continue;
    }
    const int64_t complete = transfer.BytesComplete();
    Out(fmt::format("\r  - Downloading {}...{}...", display_name,
                    text::ByteSizeText(static_cast<uint64_t>(complete))));
    tick += kRedrawPeriod;
    const auto now = std::chrono::steady_clock::now();
    if (tick < now) tick = now + kRedrawPeriod;
  }
}

// Ends the progress line of a transfer that has ended. On success its file is committed
// (now, or with `batch` when there is one) and the line ends with "OK"; a failure, the
// commit's included, ends it with the failure lines and removes what the transfer left.
Error Finish(const Transfer& transfer, file::CommitBatch* batch, DownloadResult& result) {
  Error err = transfer.error();
  if (err.ok() && transfer.needs_commit() && batch == nullptr) {
    file::CommitBatch now(transfer.boundary(), DirectoryPart(transfer.destination()));
    now.Add(transfer.destination());
    err = now.Commit();
  }
  if (err) {
    OutFail(err);
    if (transfer.keeps_destination()) return err;  // left for the user to look at
    Out(kDeletingFailedLine);
    RemoveFailedFile(transfer);
    return err;
  }
  if (transfer.needs_commit() && batch != nullptr) batch->Add(transfer.destination());
  Out("OK\n");
  result.bytes = transfer.BytesComplete();
  result.end_known = transfer.end_known();
  result.content_sha256 = transfer.content_sha256();
  return Error();
}

}  // namespace

std::string TransferDisplayName(std::string_view text) {
  if (text.size() <= kDisplayNameLimit) return std::string(text);
  // Counts bytes: the cut may split a multi-byte character.
  return "\xE2\x80\xA6" + std::string(text.substr(text.size() - kDisplayNameLimit));
}

struct PendingDownload::State {
  file::CommitBatch* batch = nullptr;
  // Transfer::Start (the probe and the GET), left for ShowAndFinish to run when the
  // transfer starts on the showing thread.
  std::function<Transfer()> start_when_shown;
  // Runs Transfer::Start and sets `transfer`, then `started`.
  std::thread starter;
  std::optional<Transfer> transfer;
  mutable std::mutex mutex;
  std::condition_variable started_changed;
  bool started = false;

  bool WaitStarted(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return started_changed.wait_until(lock, deadline, [this] { return started; });
  }
  void Join() {
    if (starter.joinable()) starter.join();
  }
  // The transfer, started: here when it was left for the showing thread, else by its own
  // thread, awaited while `while_waiting` (when given) is called every few milliseconds.
  const Transfer& AwaitStarted(const std::function<void()>& while_waiting) {
    if (start_when_shown) {
      Transfer started_here = std::exchange(start_when_shown, nullptr)();
      std::lock_guard lock(mutex);
      transfer.emplace(std::move(started_here));
      started = true;
    }
    if (while_waiting) {
      while (!WaitStarted(std::chrono::steady_clock::now() + kServicePeriod)) while_waiting();
    }
    Join();
    return *transfer;
  }
  ~State() {
    Join();
    if (transfer) transfer->Wait();
  }
};

PendingDownload::PendingDownload(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingDownload::PendingDownload(PendingDownload&&) noexcept = default;
PendingDownload& PendingDownload::operator=(PendingDownload&&) noexcept = default;
PendingDownload::~PendingDownload() = default;

bool PendingDownload::Ended() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) return false;
  }
  state_->Join();  // its thread is done: nothing is left running behind the transfer
  if (!state_->transfer->Ended()) return false;
  state_->transfer->CloseConnections();
  return true;
}

void PendingDownload::Wait() {
  state_->Join();
  if (state_->transfer) state_->transfer->Wait();  // else it was never shown: never begun
}

PendingDownload PendingDownload::Begin(std::string destination, std::string url,
                                       DownloadOptions options, StartOn start) {
  auto state = std::make_unique<State>();
  // A file read back is committed at once: its marker goes right after the read.
  state->batch = options.read_back ? nullptr : options.batch;
  std::function<Transfer()> start_transfer = [destination = std::move(destination),
                                              url = std::move(url),
                                              options = std::move(options)]() mutable {
    return Transfer::Start(std::move(destination), std::move(url), std::move(options));
  };
  if (start == StartOn::kShowingThread) {
    state->start_when_shown = std::move(start_transfer);
    return PendingDownload(std::move(state));
  }
  State* s = state.get();
  s->starter = std::thread([s, start_transfer = std::move(start_transfer)]() mutable {
    Transfer transfer = start_transfer();
    std::lock_guard lock(s->mutex);
    s->transfer.emplace(std::move(transfer));
    s->started = true;
    s->started_changed.notify_all();
  });
  return PendingDownload(std::move(state));
}

PendingDownload PendingDownload::BeginEntry(std::string_view arch, const file::CardBoundary& card,
                                            const file::File& entry, DownloadOptions options,
                                            StartOn start) {
  // Architecture and identifier go into the URL unchanged.
  std::string url = EndpointUrl(fmt::format("/api/files/download/{}/{}", arch, entry.id));
  options.boundary = card;
  options.expected_size = entry.size;
  options.expected_sha256 = entry.sha256;
  return Begin(entry.CompleteFileName(card.root()), std::move(url), std::move(options), start);
}

Error PendingDownload::ShowAndFinish(std::string_view display_name, DownloadResult& result,
                                     const std::function<void()>& while_waiting) {
  result = DownloadResult();
  const std::string shown = text::ForTerminal(display_name);
  Out(fmt::format("  - Downloading {}...", shown));
  const Transfer& transfer = state_->AwaitStarted(while_waiting);
  ShowUntilEnded(transfer, shown, while_waiting);
  return Finish(transfer, state_->batch, result);
}

Error Download(std::string_view display_name, const std::string& destination,
               const std::string& url, DownloadResult& result, const DownloadOptions& options) {
  return PendingDownload::Begin(destination, url, options, StartOn::kShowingThread)
      .ShowAndFinish(display_name, result);
}

Error UpdateFile(std::string_view arch, const file::CardBoundary& card, const file::File& entry,
                 DownloadOptions options, DownloadResult& result) {
  return PendingDownload::BeginEntry(arch, card, entry, std::move(options), StartOn::kShowingThread)
      .ShowAndFinish(TransferDisplayName(entry.path + "/" + entry.name), result);
}

}  // namespace korval::update
