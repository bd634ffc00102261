#include "card.h"

#include <vector>

#include "file/card_names.h"
#include "platform/platform.h"

namespace korval {
namespace {

// A probe for an empty card: created, looked up with its letters swapped, removed. A dot
// name, so a run cut in between leaves nothing the scan would count.
constexpr std::string_view kCaseProbe = ".korval-case-probe";

enum class Answer { kFolds, kKeeps, kUnknown };

// Looks up `relative` (which the scan saw) with its letters swapped; `also_seen` tells
// whether the swapped spelling was seen as a name of its own, which a folding card
// cannot hold.
Answer AskSwapped(const std::string& root, std::string_view dir, std::string_view name,
                  bool also_seen) {
  const std::string swapped = file::SwapAsciiCase(name);
  if (swapped.empty()) return Answer::kUnknown;
  if (also_seen) return Answer::kKeeps;
  std::string path = root + "/";
  if (!dir.empty()) path.append(dir).append("/");
  path += swapped;
  platform::FileStatus status;
  const Error err = platform::Stat(path, status);
  if (err.ok()) return Answer::kFolds;
  return err.IsNotFound() ? Answer::kKeeps : Answer::kUnknown;
}

bool DetectFolding(const std::string& root, const file::Catalog& local) {
  // A few files of the scan, then the root's own listing (directories and dot names
  // too), then a probe file.
  file::File entry, other;
  for (size_t i = 0; i < local.size() && i < 16; ++i) {
    local.Get(i, entry);
    const std::string swapped = file::SwapAsciiCase(entry.name);
    const bool seen = !swapped.empty() && local.FindByName(entry.path, swapped, other).ok();
    const Answer answer = AskSwapped(root, entry.path, entry.name, seen);
    if (answer != Answer::kUnknown) return answer == Answer::kFolds;
  }
  std::vector<platform::DirEntry> listed;
  if (platform::ListDirectory(root + "/", listed).ok()) {
    for (const platform::DirEntry& item : listed) {
      const std::string swapped = file::SwapAsciiCase(item.name);
      bool seen = false;
      for (const platform::DirEntry& o : listed)
        seen = seen || (!swapped.empty() && o.name == swapped);
      const Answer answer = AskSwapped(root, "", item.name, seen);
      if (answer != Answer::kUnknown) return answer == Answer::kFolds;
    }
  }
  const std::string probe = root + "/" + std::string(kCaseProbe);
  platform::OutputFile file;
  if (file.Open(probe, platform::OutputFile::Mode::kReplace)) return false;
  file.Close();
  const Answer answer = AskSwapped(root, "", kCaseProbe, false);
  platform::RemoveFile(probe);
  return answer == Answer::kFolds;
}

}  // namespace

Error Card::Open(std::string root, const file::Catalog& local, Card& out) {
  out = Card();
  if (Error err = file::CardBoundary::Note(std::move(root), out.boundary_)) return err;
  out.largest_file_ = platform::LargestFile(out.root() + "/");
  out.folds_case_ = DetectFolding(out.root(), local);
  return Error();
}

void Card::AppendKey(std::string_view text, std::string& out) const {
  if (folds_case_) {
    file::AppendFoldedCase(text, out);
  } else {
    out.append(text);
  }
}

std::string Card::Key(std::string_view path, std::string_view name) const {
  std::string key;
  key.reserve(path.size() + name.size() + 1);
  AppendKey(path, key);
  key.push_back('/');
  AppendKey(name, key);
  return key;
}

}  // namespace korval
