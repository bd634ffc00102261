// The card's files checked against the catalog's digests, when the user asks for it: each
// one read from the card itself, past the system's cache of it, and hashed as it is read,
// so that a file the card has altered or lost shows up and is fetched anew.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "digest/sha256.h"
#include "file/card_boundary.h"

namespace korval {

class CardVerification {
 public:
  // Notes the card file at `path` (a full path below the card's root), held under the
  // identifier `id`, `size` bytes long, that should have the digest `expected`. A second
  // file noted under one identifier is passed over: the card holds one file for it.
  void Add(const std::string& id, std::string path, int64_t size,
           const digest::Sha256Digest& expected);

  // Reads every file noted, in the order noted, under the progress line "> Verifying card
  // files..." (redrawn with the bytes read of the total every 500 ms), which ends with
  // "OK". The identifiers of the files whose content differs, or that could not be read
  // whole, are added to `differing`.
  void Run(const file::CardBoundary& card, std::unordered_set<std::string>& differing) const;

  // How many files were noted: the files Run checks.
  size_t size() const { return files_.size(); }

 private:
  struct HeldFile {
    std::string id;
    std::string path;
    digest::Sha256Digest expected{};
  };
  std::vector<HeldFile> files_;
  std::unordered_set<std::string> ids_;
  uint64_t total_bytes_ = 0;
};

}  // namespace korval
