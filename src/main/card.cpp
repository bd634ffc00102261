#include "card.h"

#include <algorithm>
#include <vector>

#include "file/card_names.h"
#include "file/card_boundary.h"
#include "platform/platform.h"

namespace korval {
namespace {

// A probe for an empty card: created, looked up with its letters swapped, removed. A dot
// name, so a run cut in between leaves nothing the scan would count.
constexpr std::string_view kCaseProbe = ".korval-case-probe";

enum class Answer { kFolds, kKeeps, kUnknown };

bool Lists(const std::vector<platform::DirEntry>& listed, std::string_view name) {
  return std::any_of(listed.begin(), listed.end(),
                     [name](const platform::DirEntry& item) { return item.name == name; });
}

// Looks up `name` in `dir` (below the root) with its letters swapped. Folding only when
// that finds the same file: a directory that lists both spellings keeps case, whatever
// kind of file each is. Where the listing holds the name alone, the look-up can only
// have found it, numbered anew by a driver that numbers per spelling (both FUSE card
// drivers do): then the same kind and size stand in for the identity.
// Nothing is followed: a link under the other spelling is another file.
Answer AskSwapped(const file::CardBoundary& card, std::string_view dir, std::string_view name) {
  const std::string swapped = file::SwapAsciiCase(name);
  if (swapped.empty()) return Answer::kUnknown;
  std::string parent = card.root() + "/";
  if (!dir.empty()) parent.append(dir).append("/");
  platform::FileStatus found;
  if (Error err = card.Stat(parent + swapped, found)) {
    return err.IsNotFound() ? Answer::kKeeps : Answer::kUnknown;
  }
  platform::FileStatus original;
  if (card.Stat(parent + std::string(name), original)) return Answer::kUnknown;
  if (original.SameFile(found)) return Answer::kFolds;
  std::vector<platform::DirEntry> listed;
  if (platform::ListDirectory(parent, listed) || !Lists(listed, name)) return Answer::kUnknown;
  if (Lists(listed, swapped)) return Answer::kKeeps;
  const bool alike = original.is_directory == found.is_directory && original.size == found.size;
  return alike ? Answer::kFolds : Answer::kUnknown;
}

bool DetectFolding(const file::CardBoundary& card, const file::Catalog& local) {
  const std::string& root = card.root();
  // A few files of the scan, then the root's own listing (directories and dot names
  // too), then a probe file.
  file::File entry;
  for (size_t i = 0; i < local.size() && i < 16; ++i) {
    local.Get(i, entry);
    const Answer answer = AskSwapped(card, entry.path, entry.name);
    if (answer != Answer::kUnknown) return answer == Answer::kFolds;
  }
  std::vector<platform::DirEntry> listed;
  if (platform::ListDirectory(root + "/", listed).ok()) {
    for (const platform::DirEntry& item : listed) {
      const Answer answer = AskSwapped(card, "", item.name);
      if (answer != Answer::kUnknown) return answer == Answer::kFolds;
    }
  }
  const std::string probe = root + "/" + std::string(kCaseProbe);
  platform::OutputFile file;
  if (card.OpenFile(probe, platform::OutputFile::Mode::kReplace, file)) return false;
  file.Close();
  const Answer answer = AskSwapped(card, "", kCaseProbe);
  card.RemoveFile(probe);
  return answer == Answer::kFolds;
}

}  // namespace

Error Card::Open(std::string root, const file::Catalog& local, Card& out) {
  out = Card();
  if (Error err = file::CardBoundary::Note(std::move(root), out.boundary_)) return err;
  out.largest_file_ = platform::LargestFile(out.root() + "/");
  out.folds_case_ = DetectFolding(out.boundary_, local);
  return Error();
}

void Card::AppendKey(std::string_view text, std::string& out) const {
  if (folds_case_) {
    file::AppendFoldedCase(text, out);
  } else {
    out.append(text);
  }
}

void Card::AssignKey(std::string_view path, std::string_view name, std::string& out) const {
  out.clear();
  AppendKey(path, out);
  out.push_back('/');
  AppendKey(name, out);
}

std::string Card::Key(std::string_view path, std::string_view name) const {
  std::string key;
  key.reserve(path.size() + name.size() + 1);
  AssignKey(path, name, key);
  return key;
}

}  // namespace korval
