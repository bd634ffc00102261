#include "card_lock.h"

#include <cstdlib>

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

bool ReservedName(const file::File& entry) {
  if (entry.name.starts_with(file::kPartialMarkerPrefix)) return true;
  return entry.path.empty() && entry.name == kCardLockName;
}

}  // namespace korval
