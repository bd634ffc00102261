#include "card_lock.h"

#include <cstdlib>
#include <string_view>

#include "base/text.h"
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

// Without regard to ASCII letter case, as a FAT or exFAT card compares the run's own
// (ASCII) names.
bool ReservedName(const file::File& entry) {
  if (text::StartsWithIgnoringCase(entry.name, file::kPartialMarkerPrefix)) return true;
  return entry.path.empty() && text::EqualsIgnoringCase(entry.name, kCardLockName);
}

}  // namespace korval
