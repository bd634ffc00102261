#include "sync.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "card.h"
#include "card_lock.h"
#include "card_spelling.h"
#include "update/api.h"
#include "update/download.h"
#include "console.h"
#include "entry_guard.h"
#include "file/card_names.h"
#include "file/catalog.h"
#include "file/partial_marker.h"
#include "file/scan.h"
#include "name_index.h"
#include "platform/console_out.h"
#include "platform/platform.h"
#include "superseded.h"

namespace korval {
namespace {

constexpr unsigned kDirectoryMode = 0755;
// How long finished files may wait for their commit (data flushed to the card, then
// their partial-file markers removed); the run commits whatever is left before its
// summary.
constexpr auto kCommitPeriod = std::chrono::seconds(2);

struct Counters {
  uint64_t checked = 0;
  uint64_t up_to_date = 0;
  uint64_t dirs_created = 0;
  uint64_t downloaded = 0;
  uint64_t bytes = 0;
};

// One trailing "/" goes, then one trailing "\": "D:\" becomes "D:", "cards/sd/" "cards/sd".
std::string NormaliseRoot(std::string root) {
  if (root.size() <= 1) return root;
  if (root.back() == '/') root.pop_back();
  if (!root.empty() && root.back() == '\\') root.pop_back();
  return root;
}

constexpr std::string_view kCardGoneReason = "the card is gone";

// A catalog entry that fails without a transfer, on a progress line of its own.
void FailEntry(const file::File& entry, std::string_view why) {
  Out(fmt::format("  - Downloading {}...FAIL ({})\n",
                  update::TransferDisplayName(entry.path + "/" + entry.name), why));
}

// An entry the run counts as checked and passes over without a line: outside the card,
// too deep, or named like the run's own files.
bool SkippedUnseen(const file::File& entry) {
  return EscapesRoot(entry) || TooDeep(entry) || ReservedName(entry);
}

std::string CatalogName(const file::File& entry) { return entry.path + "/" + entry.name; }

// Why `entry` cannot have its name on the card: an earlier catalog entry with another
// identifier owns that name there.
std::optional<std::string> Clash(const file::File& entry, const FirstByKey& remote_keys) {
  file::File owner;
  if (!remote_keys.Find(entry.path, entry.name, owner) || owner.id == entry.id) return std::nullopt;
  return fmt::format("the card cannot tell {} from {}, which the catalog lists first",
                     CatalogName(entry), CatalogName(owner));
}

// The segment of `path` that the card refuses as a name, if any.
std::optional<std::string_view> RefusedSegment(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (file::HasCardRefusedCharacter(segment)) return segment;
    start = end + 1;
  }
  return std::nullopt;
}

enum class DirectoryOutcome { kReady, kRefused, kCardGone };

// Directories made ahead of their turn for transfers begun early (relative paths, each
// level on its own). When its turn comes, such a directory is reported as created then,
// and its ancestors no longer count as new, as if it had been made in order.
class DirectoriesMadeAhead {
 public:
  // Makes each missing level of `path` and notes it; false when a level could not be
  // made (the run then tries again in order and reports why).
  bool Make(const std::string& root, std::string_view path) {
    for (size_t end = 0; end != std::string_view::npos;) {
      end = path.find('/', end + 1);
      const std::string level(path.substr(0, end));
      if (made_.count(level)) continue;
      const std::string dir = root + "/" + level;
      platform::FileStatus status;
      if (Error err = platform::Stat(dir, status); !err || !err.IsNotFound()) continue;
      if (platform::MakeDirectories(dir, kDirectoryMode, root)) return false;
      made_.insert(level);
    }
    return true;
  }
  // Whether `path` was made ahead and not yet reported; forgets it and its ancestors.
  bool Take(std::string_view path) {
    const bool made = made_.erase(std::string(path)) > 0;
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      made_.erase(std::string(path.substr(0, slash)));
    }
    return made;
  }

 private:
  std::unordered_set<std::string> made_;
};

// Creates the entry's directory when the card lacks it. A name that the card's file
// system refuses fails this entry only; the card gone fails it and every later one; any
// other failure ends the run.
DirectoryOutcome EnsureDirectory(const file::File& entry, const Card& card,
                                 DirectoriesMadeAhead& made_ahead, Counters& counters) {
  if (made_ahead.Take(entry.path)) {
    Out(fmt::format("> Creating dir {}...OK\n", entry.path));
    ++counters.dirs_created;
    return DirectoryOutcome::kReady;
  }
  const std::string dir = entry.CompletePath(card.root());
  platform::FileStatus status;
  Error err = platform::Stat(dir, status);
  if (!err || !err.IsNotFound()) return DirectoryOutcome::kReady;
  if (!card.StillThere()) return DirectoryOutcome::kCardGone;
  Out(fmt::format("> Creating dir {}...", entry.path));
  // Never the root itself: when the card has gone, this fails instead of writing the
  // rest of the run onto the host's disk.
  if (Error mk = platform::MakeDirectories(dir, kDirectoryMode, card.root())) {
    if (const std::optional<std::string_view> refused = RefusedSegment(entry.path)) {
      OutFail(
          Error(fmt::format("the card cannot hold the name {}: FAT, exFAT and Windows refuse "
                            "the characters : * ? \" < > | and control characters",
                            Quote(*refused))));
      return DirectoryOutcome::kRefused;
    }
    fail(mk);
    check(mk);
  }
  Out("OK\n");
  ++counters.dirs_created;
  return DirectoryOutcome::kReady;
}

// A transfer under way, counted by the card's name of its file until it is dropped.
class Underway {
 public:
  Underway(std::unordered_multiset<std::string>& names, std::string name,
           update::PendingDownload download)
      : names_(&names), name_(std::move(name)), download_(std::move(download)) {
    names_->insert(name_);
  }
  Underway(Underway&& other) noexcept
      : names_(std::exchange(other.names_, nullptr)),
        name_(std::move(other.name_)),
        download_(std::move(other.download_)) {}
  Underway& operator=(Underway&&) = delete;
  ~Underway() {
    if (names_ != nullptr) names_->erase(names_->find(name_));
  }

  const std::string& name() const { return name_; }
  update::PendingDownload& download() { return download_; }

 private:
  std::unordered_multiset<std::string>* names_;
  std::string name_;
  update::PendingDownload download_;
};

// A flush that fails leaves the files marked: the next run fetches them again.
bool CommitOrReport(file::CommitBatch& batch) {
  if (batch.empty()) return true;
  Error err = batch.Commit();
  if (!err) return true;
  Out("> Writing files to the card...");
  fail(err);
  return false;
}

// Removes older releases, never the file just written under another name for it.
void RemoveSuperseded(const std::vector<file::File>& files, const Card& card,
                      const std::string& written) {
  // A pulled card's mount point may hide files of the same names on the host.
  if (files.empty() || !card.StillThere()) return;
  platform::FileStatus written_status;
  const bool know_written = !platform::Stat(written, written_status);
  for (const file::File& old : files) {
    const std::string path = old.CompleteFileName(card.root());
    platform::FileStatus status;
    if (know_written && !platform::Stat(path, status) && status.SameFile(written_status)) continue;
    Out(fmt::format("Deleting {}...", old.Abbr()));
    if (Error err = file::RemoveFileAndMarker(path)) {
      fail(err);
    } else {
      Out("OK\n");
    }
  }
}

}  // namespace

void RunSync(const std::string& arch, std::string root, size_t transfers,
             std::chrono::steady_clock::time_point start) {
  if (!update::IsArch(arch)) {
    Out("Unknown architecture. Please try 'arch-list'.\n");
    std::exit(1);
  }
  // "/", "\\" and any spelling made of them alone ("//", "/\\") name the root directory.
  // So does any path that leads there ("/.", "/tmp/..", a link to "/").
  if ((!root.empty() && root.find_first_not_of("/\\") == std::string::npos) ||
      platform::IsFileSystemRoot(root)) {
    Out("Refusing to work in your root directory\n");
    std::exit(1);
  }
  root = NormaliseRoot(std::move(root));
  platform::FileStatus root_status;
  check(platform::Stat(root, root_status));
  platform::FileLock card_lock;
  LockCard(root, card_lock);

  PrintBanner();

  Out("> Getting remote catalog...");
  file::Catalog remote;
  check(update::GetCatalog(arch, remote));
  Out("OK\n");

  Out("> Getting local catalog...");
  file::Catalog local;
  check(file::GetLocalCatalog(root, "", 0, local));
  Out("OK\n");

  Card card;
  check(Card::Open(root, local, card));
  Out("> Syncing:\n");
  Counters counters;
  const FirstByKey remote_keys(remote, card);
  const FirstByKey local_keys(local, card);
  CardSpelling spelling(card, remote);
  SupersededFiles superseded(local, remote, card, remote_keys);
  file::CommitBatch batch(root);
  const update::DownloadOptions options{.largest_file = card.largest_file(), .batch = &batch};
  auto last_commit = std::chrono::steady_clock::now();
  bool card_gone = false;
  DirectoriesMadeAhead made_ahead;
  // Transfers begun before their turn (catalog index -> transfer), and the card names of
  // every transfer under way: a second transfer of one file waits for its turn.
  std::unordered_multiset<std::string> in_flight;
  std::map<size_t, Underway> ahead;
  size_t examined = 0;  // the next entry the look-ahead examines

  // Whether the entry, examined before its turn, is one that its turn will transfer;
  // makes its directory when it is. Anything doubtful is left for its turn.
  file::File found;
  file::File found_ahead;
  const auto transfers_at_its_turn = [&](const file::File& next) {
    if (card_gone || SkippedUnseen(next)) return false;
    if (NameProblem(next) || Clash(next, remote_keys)) return false;
    if (in_flight.count(card.Key(next.path, next.name))) return false;
    if (local.Find(next.id, found_ahead).ok()) return false;
    if (card.folds_case() && local_keys.First(next.path, next.name) != FirstByKey::kNone) {
      return false;
    }
    if (!local.PathExists(next.path)) {
      if (!card.StillThere()) return false;
      spelling.SettleDirectories(next.path);
      if (!made_ahead.Make(root, next.path)) return false;
    }
    if (card.folds_case()) spelling.SettleBeforeTransfer(next);
    return true;
  };
  // Keeps up to `transfers` running: the one shown and those begun after it. Ended ones
  // wait for their turn, a bounded number of them, holding no buffers or connections.
  file::File next;
  const size_t most_waiting = 4 * transfers;
  const auto begin_ahead = [&](size_t current, update::PendingDownload& shown) {
    examined = std::max(examined, current + 1);
    size_t running = shown.Ended() ? 0 : 1;
    for (auto& [index, other] : ahead) running += other.download().Ended() ? 0 : 1;
    while (running < transfers && ahead.size() < most_waiting && examined < remote.size()) {
      const size_t index = examined++;
      remote.Get(index, next);
      if (!transfers_at_its_turn(next)) continue;
      ahead.emplace(index, Underway(in_flight, card.Key(next.path, next.name),
                                    update::PendingDownload::BeginEntry(arch, card.boundary(), next,
                                                                        options)));
      ++running;
    }
  };

  file::File entry;  // each remote entry in turn, in room reused from one to the next
  for (size_t i = 0; i < remote.size(); ++i) {
    remote.Get(i, entry);
    ++counters.checked;
    // A transfer begun ahead stays counted as under way until it has been shown or, were
    // its turn to decide otherwise, waited for.
    std::optional<Underway> begun;
    if (auto it = ahead.find(i); it != ahead.end()) {
      begun.emplace(std::move(it->second));
      ahead.erase(it);
    }
    if (SkippedUnseen(entry)) continue;
    // From here on every entry either counts as up to date or shows a line of its own.
    std::optional<std::string> problem = NameProblem(entry);
    if (!problem && card_gone) problem = kCardGoneReason;
    // The first entry that the card would hold under this name owns it; a later one with
    // another identifier would be written over it. Where the card folds case, a later
    // one may even look present; elsewhere only a transfer could do harm.
    if (!problem && card.folds_case()) problem = Clash(entry, remote_keys);
    if (!problem && !local.PathExists(entry.path)) {
      spelling.SettleDirectories(entry.path);
      const DirectoryOutcome outcome = EnsureDirectory(entry, card, made_ahead, counters);
      if (outcome == DirectoryOutcome::kRefused) continue;
      if (outcome == DirectoryOutcome::kCardGone) {
        card_gone = true;
        problem = kCardGoneReason;
      }
    }
    if (!problem && local.Find(entry.id, found).ok()) {  // on the card already
      ++counters.up_to_date;
      // An older release beside it: its removal by an earlier run was cut.
      RemoveSuperseded(superseded.Take(entry, false), card, entry.CompleteFileName(root));
      continue;
    }
    if (!problem && card.folds_case()) {
      // The card holds it under another spelling: same file, the catalog's name.
      if (const size_t held = local_keys.First(entry.path, entry.name); held != FirstByKey::kNone) {
        local.Get(held, found);
        if (found.name != entry.name) spelling.RenameFile(entry, found.name);
        ++counters.up_to_date;
        continue;
      }
      if (!begun) spelling.SettleBeforeTransfer(entry);
    }
    if (!problem && !card.folds_case()) problem = Clash(entry, remote_keys);
    if (!problem && !card.StillThere()) {
      card_gone = true;
      problem = kCardGoneReason;
    }
    ++counters.downloaded;
    if (problem) {
      FailEntry(entry, *problem);
      continue;
    }
    if (!begun) {
      // A duplicate of this file begun ahead (possible only where the look-ahead could not
      // decide for this entry) ends first: one file has one writer at a time.
      std::string name = card.Key(entry.path, entry.name);
      if (in_flight.count(name)) {
        for (auto& [index, other] : ahead) {
          if (other.name() == name) other.download().Wait();
        }
      }
      // Shown at once: with nothing begun ahead, it starts on this thread when shown.
      const auto start_on =
          transfers > 1 ? update::StartOn::kOwnThread : update::StartOn::kShowingThread;
      begun.emplace(
          in_flight, std::move(name),
          update::PendingDownload::BeginEntry(arch, card.boundary(), entry, options, start_on));
    }
    update::DownloadResult result;
    std::function<void()> look_ahead;
    if (transfers > 1) {
      look_ahead = [&] { begin_ahead(i, begun->download()); };
      look_ahead();
    }
    const Error transfer_error = begun->download().ShowAndFinish(
        update::TransferDisplayName(entry.path + "/" + entry.name), result, look_ahead);
    counters.bytes += static_cast<uint64_t>(result.bytes);
    if (transfer_error && !card.StillThere()) card_gone = true;
    // An older release goes only once the new one is whole and on the card; a body that
    // only the server's closing ended may have been cut, so nothing goes for it.
    if (!transfer_error && result.end_known) {
      std::vector<file::File> old = superseded.Take(entry);
      if (!old.empty() && CommitOrReport(batch)) {
        RemoveSuperseded(old, card, entry.CompleteFileName(root));
      }
    }
    if (!card_gone && std::chrono::steady_clock::now() - last_commit >= kCommitPeriod) {
      CommitOrReport(batch);
      last_commit = std::chrono::steady_clock::now();
    }
  }
  CommitOrReport(batch);

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Out(fmt::format("> Completed in {:.2f} seconds\n", seconds));
  Out(fmt::format("  {} files checked, {} were up to date\n", counters.checked,
                  counters.up_to_date));
  Out(fmt::format("  {} dirs created, {} files download, {}\n", counters.dirs_created,
                  counters.downloaded, text::ByteSizeText(counters.bytes)));
  if (card_gone) Out(fmt::format("> The card at {} was removed during the run\n", root));
}

}  // namespace korval
