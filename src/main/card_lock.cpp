#include "card_lock.h"

#include "card_rules.h"

namespace korval {

Error LockCard(const std::string& root, platform::FileLock& lock, bool& busy) {
  busy = false;
  return lock.TryLock(root + "/" + kCardLockName, busy);
}

}  // namespace korval
