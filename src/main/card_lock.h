// One run per card: a lock file at the card root, held for the whole run and removed at
// its end, a fatal error's or an interrupt's included (platform::FileLock).
#pragma once

#include <string>

#include "platform/platform.h"

namespace korval {

// Takes the card's lock into `lock`, which holds it until it goes or the process ends.
// `busy` tells that another run holds it (nothing is then taken); the error, that the
// lock file could not be made or locked. The lock file is kCardLockName (card_rules.h).
Error LockCard(const std::string& root, platform::FileLock& lock, bool& busy);

}  // namespace korval
