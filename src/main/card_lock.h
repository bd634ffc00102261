// One run per card: a lock file at the card root, held for the whole run.
#pragma once

#include <string>

#include "platform/platform.h"

namespace korval {

// Takes the card's lock into `lock`, which holds it until it goes or the process ends.
// When another run holds it, prints a line saying so and ends the process with status 1
// before anything is written; a lock file that cannot be made or locked ends it as a
// fatal error. The lock file is kCardLockName (card_rules.h).
void LockCard(const std::string& root, platform::FileLock& lock);

}  // namespace korval
