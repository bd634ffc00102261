// The first entry of a catalog under each name the card holds it by (its card key):
// which entry in catalog order owns a file on this card, and which local file a remote
// entry meets under another spelling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "card.h"
#include "file/catalog.h"

namespace korval {

class FirstByKey {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  // Both must outlive this object and stay unchanged. Built on the first look-up.
  FirstByKey(const file::Catalog& catalog, const Card& card) : catalog_(catalog), card_(card) {}

  // The index of the first entry whose card key equals that of (path, name); kNone when
  // there is none.
  size_t First(std::string_view path, std::string_view name) const;

  // The same entry, copied into `out`; false when there is none. On a card that keeps
  // letter case this is the catalog's own name look-up, and nothing is built here.
  bool Find(std::string_view path, std::string_view name, file::File& out) const;

 private:
  void Build() const;

  const file::Catalog& catalog_;
  const Card& card_;
  // (hash of the card key, entry index), sorted: equal keys lie together, in catalog order.
  mutable std::vector<std::pair<uint64_t, uint32_t>> sorted_;
  mutable bool built_ = false;
};

}  // namespace korval
