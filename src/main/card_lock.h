// One run per card: a lock file at the card root, held for the whole run.
#pragma once

#include <string>

#include "file/catalog.h"
#include "platform/platform.h"

namespace korval {

// The lock file's name at the card root: a dot name, so the scan never lists it.
inline constexpr const char* kCardLockName = ".korval-lock";

// Takes the card's lock into `lock`, which holds it until it goes or the process ends.
// When another run holds it, prints a line saying so and ends the process with status 1
// before anything is written; a lock file that cannot be made or locked ends it as a
// fatal error.
void LockCard(const std::string& root, platform::FileLock& lock);

// Names the run keeps for itself, which the card cannot hold as catalog files: partial-file
// markers anywhere and the lock file at the root.
bool ReservedName(const file::File& entry);

}  // namespace korval
