#include "sync.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/console_out.h"
#include "client/api.h"
#include "client/download.h"
#include "client/partial_file.h"
#include "card_lock.h"
#include "console.h"
#include "entry_guard.h"
#include "file/catalog.h"
#include "file/scan.h"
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

// Creates the entry's directory when the card lacks it; a failure ends the run.
void EnsureDirectory(const file::File& entry, const std::string& root, Counters& counters) {
  const std::string dir = entry.CompletePath(root);
  platform::FileStatus status;
  Error err = platform::Stat(dir, status);
  if (!err || !err.IsNotFound()) return;
  Out(fmt::format("> Creating dir {}...", entry.path));
  // Never the root itself: when the card has gone, this fails instead of writing the
  // rest of the run onto the host's disk.
  if (Error mk = platform::MakeDirectories(dir, kDirectoryMode, root)) {
    fail(mk);
    check(mk);
  }
  Out("OK\n");
  ++counters.dirs_created;
}

// A flush that fails leaves the files marked: the next run fetches them again.
bool CommitOrReport(client::CommitBatch& batch) {
  if (batch.empty()) return true;
  Error err = batch.Commit();
  if (!err) return true;
  Out("> Writing files to the card...");
  fail(err);
  return false;
}

void RemoveSuperseded(const std::vector<file::File>& files, const std::string& root) {
  for (const file::File& old : files) {
    Out(fmt::format("Deleting {}...", old.Abbr()));
    if (Error err = platform::RemoveFile(old.CompleteFileName(root))) {
      fail(err);
    } else {
      platform::RemoveFile(client::PartialMarkerPath(old.CompleteFileName(root)));  // if marked
      Out("OK\n");
    }
  }
}

}  // namespace

void RunSync(const std::string& arch, std::string root,
             std::chrono::steady_clock::time_point start) {
  if (!client::IsArch(arch)) {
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
  check(client::GetCatalog(arch, remote));
  Out("OK\n");

  Out("> Getting local catalog...");
  file::Catalog local;
  check(file::GetLocalCatalog(root, "", 0, local));
  Out("OK\n");

  Out("> Syncing:\n");
  Counters counters;
  SupersededFiles superseded(local, remote, root);
  client::CommitBatch batch(root);
  auto last_commit = std::chrono::steady_clock::now();
  file::File found;
  file::File entry;  // each remote entry in turn, in room reused from one to the next
  for (size_t i = 0; i < remote.size(); ++i) {
    remote.Get(i, entry);
    ++counters.checked;
    if (EscapesRoot(entry) || TooDeep(entry) || ReservedName(entry)) continue;
    if (!local.PathExists(entry.path)) EnsureDirectory(entry, root, counters);
    if (local.Find(entry.id, found).ok()) {  // on the card already
      ++counters.up_to_date;
      // An older release beside it: its removal by an earlier run was cut.
      RemoveSuperseded(superseded.Take(entry, false), root);
      continue;
    }
    client::DownloadResult result;
    const Error transfer_error = client::UpdateFile(arch, root, entry, batch, result);
    counters.bytes += static_cast<uint64_t>(result.bytes);
    ++counters.downloaded;
    // An older release goes only once the new one is whole and on the card; a body that
    // only the server's closing ended may have been cut, so nothing goes for it.
    if (!transfer_error && result.end_known) {
      std::vector<file::File> old = superseded.Take(entry);
      if (!old.empty() && CommitOrReport(batch)) RemoveSuperseded(old, root);
    }
    if (std::chrono::steady_clock::now() - last_commit >= kCommitPeriod) {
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
                  counters.downloaded, client::ByteSizeText(counters.bytes)));
}

}  // namespace korval
