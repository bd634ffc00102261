// One run per card: a lock file at the card root, held for the whole run.
#pragma once

#include <string>

#include "file/catalog.h"
#include "platform/platform.h"

namespace korval {

// The lock file's name at the card root: a dot name, so the scan never lists it.
inline constexpr const char* kCardLockName = ".korval-lock";

// Takes the card's lock into `lock`, which holds it until it goes or the process ends.
// `busy` tells that another run holds it (nothing is then taken); the error, that the
// lock file could not be made or locked.
Error LockCard(const std::string& root, platform::FileLock& lock, bool& busy);

// Names the run keeps for itself, which the card cannot hold as catalog files: partial-file
// markers anywhere and the lock file at the root.
bool ReservedName(const file::File& entry);

}  // namespace korval
