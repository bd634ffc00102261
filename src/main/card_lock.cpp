#include "card_lock.h"

#include <cstdlib>

#include "card_rules.h"
#include "console.h"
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

}  // namespace korval
