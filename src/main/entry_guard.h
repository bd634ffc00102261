// Whether a remote catalog entry would place a directory or file outside the card root.
#pragma once

#include "file/catalog.h"

namespace korval {

// True for an absolute Path, a Path with a drive or share prefix, a ".." segment (with
// either separator), and a Name that is empty, "..", or holds a separator. A NUL byte
// anywhere is refused too: the file system would cut the path there.
bool EscapesRoot(const file::File& entry);

// True when the entry's Path has more than 10 segments: the card scan refuses a tree that
// deep, so creating it would make every later run fail.
bool TooDeep(const file::File& entry);

}  // namespace korval
