// The card a run writes to, as the run finds it at the start: which device it is on,
// whether its file system matches names without regard to letter case, and the largest
// file it can hold. Nothing is assumed from the host system: Linux mounts FAT and exFAT
// cards, and Windows folders can be case-sensitive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "file/card_boundary.h"
#include "file/catalog.h"

namespace korval {

class Card {
 public:
  // `root` as normalised by the run; `local` is the card's scan, whose names answer the
  // case question (a case-swapped look-up of one of them).
  static Error Open(std::string root, const file::Catalog& local, Card& out);

  const std::string& root() const { return boundary_.root(); }
  // The root and the device it lay on at the start: what every write to the card checks.
  const file::CardBoundary& boundary() const { return boundary_; }
  bool folds_case() const { return folds_case_; }
  std::optional<int64_t> largest_file() const { return largest_file_; }

  // Whether the root still lies on the device noted at the start: a card pulled while
  // mounted leaves the mount-point folder behind, on the host's disk.
  bool StillThere() const { return boundary_.StillThere(); }

  // The name under which the card holds Path + "/" + Name: folded where the card folds
  // letter case, so two entries with equal keys are one file on this card.
  std::string Key(std::string_view path, std::string_view name) const;
  // The same into `out`, reusing the room it already has.
  void AssignKey(std::string_view path, std::string_view name, std::string& out) const;
  void AppendKey(std::string_view text, std::string& out) const;

 private:
  file::CardBoundary boundary_;
  bool folds_case_ = false;
  std::optional<int64_t> largest_file_;
};

}  // namespace korval
