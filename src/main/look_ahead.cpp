#include "look_ahead.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace korval {

bool DestinationIsDirectory(const Card& card, const file::File& entry) {
  platform::FileStatus status;
  return card.boundary().Stat(entry.CompleteFileName(card.root()), status).ok() &&
         status.is_directory;
}

Underway::Underway(std::unordered_multiset<std::string>& names, std::string name,
                   update::PendingDownload download)
    : names_(&names), name_(std::move(name)), download_(std::move(download)) {
  names_->insert(name_);
}

Underway::Underway(Underway&& other) noexcept
    : names_(std::exchange(other.names_, nullptr)),
      name_(std::move(other.name_)),
      download_(std::move(other.download_)) {}

Underway::~Underway() {
  if (names_ != nullptr) names_->erase(names_->find(name_));
}

bool DirectoriesMadeAhead::Make(const file::CardBoundary& card, std::string_view path) {
  for (size_t end = 0; end != std::string_view::npos;) {
    end = path.find('/', end + 1);
    const std::string level(path.substr(0, end));
    if (made_.count(level)) continue;
    const std::string dir = card.root() + "/" + level;
    platform::FileStatus status;
    if (Error err = card.Stat(dir, status); !err.IsNotFound()) continue;
    if (card.MakeDirectories(dir, kDirectoryMode)) return false;
    made_.insert(level);
  }
  return true;
}

bool DirectoriesMadeAhead::Take(std::string_view path) {
  const bool made = made_.erase(std::string(path)) > 0;
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    made_.erase(std::string(path.substr(0, slash)));
  }
  return made;
}

LookAhead::LookAhead(Setup setup, const file::Catalog& remote, const Card& card,
                     const EntryFactsSource& facts, CardSpelling& spelling)
    : setup_(std::move(setup)), remote_(remote), card_(card), facts_(facts), spelling_(spelling) {}

void LookAhead::Take(size_t index, std::optional<Underway>& into) {
  into.reset();
  if (auto it = ahead_.find(index); it != ahead_.end()) {
    into.emplace(std::move(it->second));
    ahead_.erase(it);
  }
}

bool LookAhead::InFlight(const file::File& entry) const {
  return !in_flight_.empty() && in_flight_.count(card_.Key(entry.path, entry.name)) > 0;
}

bool LookAhead::DirectoryInFlight(const file::File& entry) const {
  if (in_flight_.empty() || entry.path.empty()) return false;
  const std::string_view path = entry.path;
  for (size_t end = 0; end != std::string_view::npos;) {
    end = path.find('/', end + 1);
    const std::string_view level = path.substr(0, end);
    const size_t slash = level.rfind('/');
    const std::string key = slash == std::string_view::npos
                                ? card_.Key("", level)
                                : card_.Key(level.substr(0, slash), level.substr(slash + 1));
    if (in_flight_.count(key) > 0) return true;
  }
  return false;
}

void LookAhead::WaitForDuplicates(const std::string& key) {
  for (auto& [index, other] : ahead_) {
    if (other.name() == key) other.download().Wait();
  }
}

void LookAhead::WaitForAll() {
  for (auto& [index, other] : ahead_) other.download().Wait();
}

Underway LookAhead::BeginAtTurn(const file::File& entry, std::string key, bool rewrite) {
  // With nothing begun ahead, it starts on the thread that shows it.
  return Begin(entry, std::move(key),
               setup_.transfers > 1 ? update::StartOn::kOwnThread : update::StartOn::kShowingThread,
               rewrite);
}

void LookAhead::BeginMore(size_t current, update::PendingDownload& shown, bool card_gone) {
  examined_ = std::max(examined_, current + 1);
  size_t running = shown.Ended() ? 0 : 1;
  for (auto& [index, other] : ahead_) running += other.download().Ended() ? 0 : 1;
  const size_t most_waiting = 4 * setup_.transfers;
  while (running < setup_.transfers && ahead_.size() < most_waiting && examined_ < remote_.size()) {
    const size_t index = examined_++;
    remote_.Get(index, next_);
    std::string key = card_.Key(next_.path, next_.name);
    bool rewrite = false;
    if (!BeginsEarly(next_, key, card_gone, rewrite)) continue;
    ahead_.emplace(index, Begin(next_, std::move(key), update::StartOn::kOwnThread, rewrite));
    ++running;
  }
}

bool LookAhead::BeginsEarly(const file::File& next, const std::string& key, bool card_gone,
                            bool& rewrite) {
  EntryFacts facts = facts_.Read(next);
  facts.card_gone = card_gone;
  facts.same_name_in_flight = in_flight_.count(key) > 0;
  facts.directory_in_flight = DirectoryInFlight(next);
  // Asked as its turn will ask once its directory stands, which is made here if need be.
  const bool needs_directory = facts.needs_directory;
  facts.needs_directory = false;
  Decision decision = Decide(next, facts);
  if (decision.kind == Decision::Kind::kTransfer) {
    facts.into_directory = DestinationIsDirectory(card_, next);
    decision = Decide(next, facts);
  }
  if (decision.kind != Decision::Kind::kTransfer || decision.after_duplicates ||
      decision.after_all_in_flight) {
    return false;
  }
  if (needs_directory) {
    if (!card_.StillThere()) return false;
    spelling_.SettleDirectories(next.path);
    if (!made_ahead_.Make(card_.boundary(), next.path)) return false;
  }
  if (decision.settle_spelling) spelling_.SettleBeforeTransfer(next);
  rewrite = decision.rewrite;
  return true;
}

Underway LookAhead::Begin(const file::File& entry, std::string key, update::StartOn start,
                          bool rewrite) {
  update::DownloadOptions options = setup_.options;
  // Bytes that are not the catalog's file are never continued: without a marker nothing
  // says what they are.
  if (rewrite) options.marker_required = true;
  return Underway(in_flight_, std::move(key),
                  update::PendingDownload::BeginEntry(setup_.arch, card_.boundary(), entry,
                                                      std::move(options), start));
}

}  // namespace korval
