#include "card_lock.h"

#include <cstdlib>
#include <string_view>

#include "console.h"
#include "file/partial_marker.h"
#include "platform/console_out.h"

namespace korval {

void LockCard(const std::string& root, platform::FileLock& lock) {
  bool busy = false;
  check(lock.TryLock(root + "/" + kCardLockName, busy));
  if (busy) {
    Out("Another run is updating this card; try again once it has finished\n");
    std::exit(1);
  }
}

namespace {

// Without regard to ASCII letter case, as a FAT or exFAT card compares the run's own
// (ASCII) names.
bool StartsWithAnyCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace

bool ReservedName(const file::File& entry) {
  if (StartsWithAnyCase(entry.name, file::kPartialMarkerPrefix)) return true;
  const std::string_view lock = kCardLockName;
  return entry.path.empty() && entry.name.size() == lock.size() &&
         StartsWithAnyCase(entry.name, lock);
}

}  // namespace korval
