#include "sync.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "card.h"
#include "card_lock.h"
#include "card_rules.h"
#include "card_spelling.h"
#include "base/text.h"
#include "update/api.h"
#include "update/download.h"
#include "console.h"
#include "file/catalog.h"
#include "file/partial_marker.h"
#include "file/scan.h"
#include "first_by_key.h"
#include "http/document_client.h"
#include "look_ahead.h"
#include "partial_orphans.h"
#include "platform/console_out.h"
#include "platform/platform.h"
#include "superseded.h"
#include "sync_decision.h"
#include "sync_verify.h"

namespace korval {
namespace {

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
  // With the card verified: the card files whose content was checked against a digest,
  // each once (those read before the walk, and those written by it, which their transfer
  // reads back), and those of the first kind found to differ and fetched anew.
  uint64_t verified = 0;
  uint64_t repaired = 0;
};

// "/", "\\" and any spelling made of them alone ("//", "/\\") name the root directory.
// So does any path that leads there ("/.", "/tmp/..", a link to "/").
bool IsRootDirectory(const std::string& root) {
  return (!root.empty() && root.find_first_not_of("/\\") == std::string::npos) ||
         platform::IsFileSystemRoot(root);
}

// One trailing "/" goes, then one trailing "\": "D:\" becomes "D:", "cards/sd/" "cards/sd".
std::string NormaliseRoot(std::string root) {
  if (root.size() <= 1) return root;
  if (root.back() == '/') root.pop_back();
  if (!root.empty() && root.back() == '\\') root.pop_back();
  return root;
}

std::string DisplayName(const file::File& entry) {
  return update::TransferDisplayName(entry.path + "/" + entry.name);
}

// A catalog entry that fails without a transfer, on a progress line of its own.
void FailEntry(const file::File& entry, std::string_view why) {
  Out(fmt::format("  - Downloading {}...FAIL ({})\n", text::ForTerminal(DisplayName(entry)),
                  text::ForTerminal(why)));
}

enum class DirectoryOutcome { kReady, kRefused, kCardGone };

// Creates the entry's directory when the card lacks it. A name that the card's file
// system refuses fails this entry only; the card gone fails it and every later one; any
// other failure is returned, its step line ended, and ends the run.
Error EnsureDirectory(const file::File& entry, const Card& card, LookAhead& look_ahead,
                      Counters& counters, DirectoryOutcome& outcome) {
  outcome = DirectoryOutcome::kReady;
  if (look_ahead.TakeMadeDirectory(entry.path)) {
    Out(fmt::format("> Creating dir {}...OK\n", text::ForTerminal(entry.path)));
    ++counters.dirs_created;
    return Error();
  }
  const std::string dir = entry.CompletePath(card.root());
  platform::FileStatus status;
  // Whatever else stands there (a file, a link) fails the entry's transfer on its line.
  if (Error err = card.boundary().Stat(dir, status); !err.IsNotFound()) return Error();
  if (!card.StillThere()) {
    outcome = DirectoryOutcome::kCardGone;
    return Error();
  }
  Out(fmt::format("> Creating dir {}...", text::ForTerminal(entry.path)));
  // Never the root itself: when the card has gone, this fails instead of writing the
  // rest of the run onto the host's disk.
  if (Error mk = card.boundary().MakeDirectories(dir, kDirectoryMode)) {
    outcome = DirectoryOutcome::kRefused;
    if (mk.IsBlocked()) {  // a link or a file on the way: this entry's trouble alone
      OutFail(mk);
      return Error();
    }
    if (const std::optional<std::string_view> refused = RefusedSegment(entry.path)) {
      OutFail(
          Error(fmt::format("the card cannot hold the name {}: FAT, exFAT and Windows refuse "
                            "the characters \\ : * ? \" < > | and control characters",
                            Quote(*refused))));
      return Error();
    }
    outcome = DirectoryOutcome::kReady;
    fail(mk);
    return mk;
  }
  Out("OK\n");
  ++counters.dirs_created;
  return Error();
}

// A flush that fails leaves the files marked: the next run fetches them again.
bool CommitOrReport(file::CommitBatch& batch) {
  if (batch.empty()) return true;
  if (Error err = batch.Commit()) {
    Out("> Writing files to the card...");
    fail(err);
    return false;
  }
  return true;
}

// "Deleting ABBR...", then the file at `path` and its marker go.
void DeleteWithLine(const file::File& old, const Card& card, const std::string& path) {
  Out(fmt::format("Deleting {}...", text::ForTerminal(old.Abbr())));
  if (Error err = file::RemoveFileAndMarker(card.boundary(), path)) {
    fail(err);
  } else {
    Out("OK\n");
  }
}

// Removes older releases, never the file just written under another name for it.
void RemoveSuperseded(const std::vector<file::File>& files, const Card& card,
                      const file::File& written) {
  // A pulled card's mount point may hide files of the same names on the host.
  if (files.empty() || !card.StillThere()) return;
  const file::CardBoundary& tree = card.boundary();
  platform::FileStatus written_status;
  const bool know_written = tree.Stat(written.CompleteFileName(card.root()), written_status).ok();
  for (const file::File& old : files) {
    const std::string path = old.CompleteFileName(card.root());
    platform::FileStatus status;
    if (know_written && tree.Stat(path, status).ok() && status.SameFile(written_status)) {
      continue;
    }
    DeleteWithLine(old, card, path);
  }
}

// The catalog walked in order, one entry a turn, with the transfers begun ahead of
// theirs; every decision is Decide's, every effect this class's.
class Walk {
 public:
  // All must outlive this object and stay unchanged.
  Walk(const SyncRequest& request, const file::Catalog& remote, const file::Catalog& local,
       const file::HiddenFiles& hidden, const Card& card)
      : request_(request),
        remote_(remote),
        local_(local),
        hidden_(hidden),
        card_(card),
        remote_keys_(remote, card),
        local_keys_(local, card),
        facts_(card, local, local_keys_, remote_keys_, &content_differs_,
               !request.signatures.keys.empty()),
        spelling_(card, remote),
        superseded_(local, remote, card, remote_keys_),
        batch_(card.boundary(), card.root()),
        look_ahead_({.arch = request.arch,
                     .transfers = request.transfers,
                     .options = {.largest_file = card.largest_file(),
                                 .batch = &batch_,
                                 .hash_content = request.verify,
                                 .read_back = request.verify}},
                    remote, card, facts_, spelling_) {}

  // Reads the card files that the catalog gives a digest for and that would count as up
  // to date; those whose content differs are fetched anew by Run.
  void VerifyCard();

  // Every entry in catalog order, the last commit, then the partial files the catalog no
  // longer lists. An error (its step line ended) stops the run at once.
  Error Run() {
    last_commit_ = std::chrono::steady_clock::now();
    for (size_t i = 0; i < remote_.size(); ++i) {
      if (Error err = Turn(i)) return err;
    }
    CommitOrReport(batch_);
    RemoveOrphans();
    return Error();
  }

  void PrintSummary() const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - request_.start).count();
    Out(fmt::format("> Completed in {:.2f} seconds\n", seconds));
    Out(fmt::format("  {} files checked, {} were up to date\n", counters_.checked,
                    counters_.up_to_date));
    Out(fmt::format("  {} dirs created, {} files download, {}\n", counters_.dirs_created,
                    counters_.downloaded, text::ByteSizeText(counters_.bytes)));
    if (request_.verify) {
      Out(fmt::format("  {} files verified, {} repaired\n", counters_.verified,
                      counters_.repaired));
    }
    if (card_gone_) {
      Out(fmt::format("> The card at {} was removed during the run\n", card_.root()));
    }
  }

 private:
  Error Turn(size_t i);
  EntryFacts FactsAtTurn() const;
  void Act(size_t i, const Decision& decision);
  void Transfer(size_t i, const Decision& decision);
  void CountVerified();
  void RemoveOrphans();

  const SyncRequest& request_;
  const file::Catalog& remote_;
  const file::Catalog& local_;
  const file::HiddenFiles& hidden_;
  const Card& card_;
  const FirstByKey remote_keys_;
  const FirstByKey local_keys_;
  // The identifiers of the card files found to differ from their digest: fetched anew.
  std::unordered_set<std::string> content_differs_;
  std::unordered_set<std::string> repaired_;  // those of them fetched anew this run
  const EntryFactsSource facts_;
  CardSpelling spelling_;
  SupersededFiles superseded_;
  file::CommitBatch batch_;
  LookAhead look_ahead_;
  Counters counters_;
  bool card_gone_ = false;
  std::chrono::steady_clock::time_point last_commit_;
  file::File entry_;  // the entry of this turn, in room reused from one to the next
  file::File held_;   // the card's entry for it, when the card is verified
  // Its transfer; declared after `look_ahead_`, which counts it as under way.
  std::optional<Underway> current_;
};

// The effects a decision needs before it is final (the entry's directory, the spelling
// a transfer meets, a look at the card) come first; each may change the facts, and then
// the entry is decided again.
Error Walk::Turn(size_t i) {
  remote_.Get(i, entry_);
  ++counters_.checked;
  look_ahead_.Take(i, current_);
  EntryFacts facts = FactsAtTurn();
  Decision decision = Decide(entry_, facts);
  if (decision.kind == Decision::Kind::kMakeDirectory) {
    spelling_.SettleDirectories(entry_.path);
    DirectoryOutcome outcome = DirectoryOutcome::kReady;
    if (Error err = EnsureDirectory(entry_, card_, look_ahead_, counters_, outcome)) return err;
    if (outcome == DirectoryOutcome::kRefused) {
      current_.reset();
      return Error();
    }
    if (outcome == DirectoryOutcome::kCardGone) card_gone_ = true;
    facts.card_gone = card_gone_;
    facts.needs_directory = false;
    decision = Decide(entry_, facts);
  }
  // Where the file goes, asked of the card only for a transfer not yet begun.
  if (decision.kind == Decision::Kind::kTransfer && !current_) {
    facts.into_directory = DestinationIsDirectory(card_, entry_);
    decision = Decide(entry_, facts);
  }
  if (decision.kind == Decision::Kind::kTransfer) {
    if (decision.settle_spelling) spelling_.SettleBeforeTransfer(entry_);
    if (!card_.StillThere()) {
      card_gone_ = facts.card_gone = true;
      decision = Decide(entry_, facts);
    }
  }
  Act(i, decision);
  current_.reset();
  return Error();
}

EntryFacts Walk::FactsAtTurn() const {
  EntryFacts facts = facts_.Read(entry_);
  facts.card_gone = card_gone_;
  facts.begun_ahead = current_.has_value();
  facts.same_name_in_flight = !current_ && look_ahead_.InFlight(entry_);
  facts.directory_in_flight = !current_ && look_ahead_.DirectoryInFlight(entry_);
  return facts;
}

void Walk::Act(size_t i, const Decision& decision) {
  switch (decision.kind) {
    case Decision::Kind::kSkipUnseen:
    case Decision::Kind::kMakeDirectory:  // decided again once it is made
      return;
    case Decision::Kind::kUpToDate:
      ++counters_.up_to_date;
      if (!decision.rename_from.empty()) spelling_.RenameFile(entry_, decision.rename_from);
      if (decision.remove_superseded) {
        RemoveSuperseded(superseded_.Take(entry_, false), card_, entry_);
      }
      return;
    case Decision::Kind::kFail:
      ++counters_.downloaded;
      FailEntry(entry_, decision.failure);
      return;
    case Decision::Kind::kTransfer:
      ++counters_.downloaded;
      Transfer(i, decision);
      return;
  }
}

void Walk::Transfer(size_t i, const Decision& decision) {
  if (!current_) {
    std::string key = card_.Key(entry_.path, entry_.name);
    // A duplicate of this file begun ahead (possible only where the look-ahead could not
    // decide for this entry) ends first: one file has one writer at a time. Where its
    // file cannot be told beforehand, every transfer begun ahead ends first.
    if (decision.after_all_in_flight) {
      look_ahead_.WaitForAll();
    } else if (decision.after_duplicates) {
      look_ahead_.WaitForDuplicates(key);
    }
    current_.emplace(look_ahead_.BeginAtTurn(entry_, std::move(key), decision.rewrite));
  }
  update::DownloadResult result;
  std::function<void()> begin_more;
  if (request_.transfers > 1) {
    begin_more = [&] { look_ahead_.BeginMore(i, current_->download(), card_gone_); };
    begin_more();
  }
  const Error transfer_error =
      current_->download().ShowAndFinish(DisplayName(entry_), result, begin_more);
  counters_.bytes += static_cast<uint64_t>(result.bytes);
  if (transfer_error && !card_.StillThere()) card_gone_ = true;
  if (transfer_error.ok() && request_.verify) CountVerified();
  // An older release goes only once the new one is whole and on the card; a body that
  // only the server's closing ended may have been cut, so nothing goes for it.
  if (transfer_error.ok() && result.end_known) {
    std::vector<file::File> old = superseded_.Take(entry_);
    if (!old.empty() && CommitOrReport(batch_)) {
      RemoveSuperseded(old, card_, entry_);
    }
  }
  if (!card_gone_ && std::chrono::steady_clock::now() - last_commit_ >= kCommitPeriod) {
    CommitOrReport(batch_);
    last_commit_ = std::chrono::steady_clock::now();
  }
}

void Walk::VerifyCard() {
  CardVerification verification;
  for (size_t i = 0; i < remote_.size(); ++i) {
    remote_.Get(i, entry_);
    if (!entry_.sha256) continue;
    const EntryFacts facts = facts_.Read(entry_);
    if (!facts.listed || Decide(entry_, facts).kind != Decision::Kind::kUpToDate) continue;
    local_.Find(entry_.id, held_);
    verification.Add(entry_.id, held_.CompleteFileName(card_.root()), held_.size.value_or(0),
                     *entry_.sha256);
  }
  verification.Run(card_.boundary(), content_differs_);
  counters_.verified = verification.size();
}

// A file written this run, read back by its transfer: one checked already before the walk
// is not counted again, but counted as repaired.
void Walk::CountVerified() {
  if (!content_differs_.count(entry_.id)) {
    ++counters_.verified;
  } else if (repaired_.insert(entry_.id).second) {
    ++counters_.repaired;
  }
}

// The scan hides marked files and markers: nothing but this finds those a cut transfer
// left behind once the catalog no longer lists them.
void Walk::RemoveOrphans() {
  if (card_gone_ || !card_.StillThere()) return;
  for (const file::File& orphan : OrphanedPartialFiles(hidden_.marked, remote_, remote_keys_)) {
    if (StillMarked(orphan, card_)) {
      DeleteWithLine(orphan, card_, orphan.CompleteFileName(card_.root()));
    }
  }
  RemoveLoneMarkers(hidden_.lone_markers, card_);
}

constexpr std::string_view kUnknownArch = "Unknown architecture. Please try 'arch-list'.\n";
constexpr std::string_view kRefusingRoot = "Refusing to work in your root directory\n";
constexpr std::string_view kCardBusy =
    "Another run is updating this card; try again once it has finished\n";

}  // namespace

struct SyncRun::State {
  State(SyncRequest r, http::DocumentClient& d) : request(std::move(r)), documents(d) {}

  SyncEnd SetUp();

  SyncRequest request;
  http::DocumentClient& documents;
  platform::FileLock card_lock;
  file::Catalog remote;
  file::Catalog local;
  file::HiddenFiles hidden;  // what the scan of the card passed over as the program's own
  Card card;
  std::optional<Walk> walk;
};

SyncRun::SyncRun(SyncRequest request, http::DocumentClient& documents)
    : state_(std::make_unique<State>(std::move(request), documents)) {}

SyncRun::~SyncRun() = default;

// The root guard, the card's lock, the banner, both catalogs and the card's facts.
SyncEnd SyncRun::State::SetUp() {
  const auto stop = [](const Error& err) {
    ReportFatal(err);
    return SyncEnd::kStopped;
  };
  if (!update::IsArch(request.arch, request.signatures, documents)) {
    Out(kUnknownArch);
    return SyncEnd::kStopped;
  }
  if (IsRootDirectory(request.root)) {
    Out(kRefusingRoot);
    return SyncEnd::kStopped;
  }
  const std::string root = NormaliseRoot(request.root);
  platform::FileStatus root_status;
  if (Error err = platform::Stat(root, root_status)) return stop(err);
  bool busy = false;
  if (Error err = LockCard(root, card_lock, busy)) return stop(err);
  if (busy) {
    Out(kCardBusy);
    return SyncEnd::kStopped;
  }
  PrintBanner();

  // The card is read while the catalog comes: one waits on the server, the other on the
  // card. The lines stay in their order, each reported once its own step is over.
  Error scanned;
  std::thread scan([&] { scanned = file::GetLocalCatalog(root, "", 0, local, &hidden); });
  Out("> Getting remote catalog...");
  Error fetched = update::GetCatalog(request.arch, remote, request.signatures, documents);
  if (fetched) ReportFatal(fetched);
  scan.join();
  if (fetched) return SyncEnd::kStopped;
  Out("OK\n");

  Out("> Getting local catalog...");
  if (scanned) return stop(scanned);
  Out("OK\n");

  if (Error err = Card::Open(root, local, card)) return stop(err);
  return SyncEnd::kCompleted;
}

SyncEnd SyncRun::Run() {
  State& s = *state_;
  if (s.SetUp() == SyncEnd::kStopped) return SyncEnd::kStopped;
  s.walk.emplace(s.request, s.remote, s.local, s.hidden, s.card);
  // Before the walk, so that a file found to differ takes its turn like a missing one.
  if (s.request.verify) s.walk->VerifyCard();
  Out("> Syncing:\n");
  if (Error err = s.walk->Run()) {
    ReportFatal(err);
    return SyncEnd::kStopped;
  }
  s.walk->PrintSummary();
  return SyncEnd::kCompleted;
}

void RunSync(SyncRequest request) {
  SyncRun run(std::move(request), http::SharedDocumentClient());
  // The run's state stays as it is: nothing waits for its transfers under way.
  if (run.Run() == SyncEnd::kStopped) std::exit(1);
}

}  // namespace korval
