// Whether a remote catalog entry would place a directory or file outside the card root.
#pragma once

#include <optional>
#include <string>

#include "file/catalog.h"

namespace korval {

// True for an absolute Path, a Path with a drive or share prefix, a ".." segment (with
// either separator), and a Name that is empty, "..", or holds a separator. On Windows a
// segment made only of dots and spaces counts as "..": Windows would make it "." or "..". A NUL byte
// anywhere is refused too: the file system would cut the path there.
bool EscapesRoot(const file::File& entry);

// True when the entry's Path has more segments than the card scan goes folders deep
// (file::kMaxFolderDepth): the scan refuses a tree that deep, so creating it would make
// every later run fail.
bool TooDeep(const file::File& entry);

// Why this system cannot store the entry under its own name, or nullopt. On Windows: a
// segment of Path or the Name that ends in "." or " " (Windows would store it without
// them, onto another entry's file) or is a device name. Elsewhere names are stored as
// they are.
std::optional<std::string> NameProblem(const file::File& entry);

}  // namespace korval
