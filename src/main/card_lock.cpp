#include "card_lock.h"

#include <string_view>

#include "file/partial_marker.h"

namespace korval {

Error LockCard(const std::string& root, platform::FileLock& lock, bool& busy) {
  busy = false;
  return lock.TryLock(root + "/" + kCardLockName, busy);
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
