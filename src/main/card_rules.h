// Which catalog entries the card can hold under their own names: the entries the run
// passes over (outside the root, too deep, named like the run's own files), the names a
// system refuses, and the entries the card cannot tell apart. The text rules beneath
// (folding, refused characters, Windows rewrites) are file/card_names.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "file/catalog.h"
#include "first_by_key.h"

namespace korval {

// The lock file's name at the card root: a dot name, so the scan never lists it.
inline constexpr const char* kCardLockName = ".korval-lock";

// True for an absolute Path, a Path with a drive or share prefix, a ".." segment (with
// either separator), and a Name that is empty, "..", or holds a separator. On Windows a
// segment made only of dots and spaces counts as "..": Windows would make it "." or "..". A NUL byte
// anywhere is refused too: the file system would cut the path there.
bool EscapesRoot(const file::File& entry);

// True when the entry's Path has more segments than the card scan goes folders deep
// (file::kMaxFolderDepth): the scan refuses a tree that deep, so creating it would make
// every later run fail.
bool TooDeep(const file::File& entry);

// Names the run keeps for itself, which the card cannot hold as catalog files: partial-file
// markers anywhere and the lock file at the root, in any letter case.
bool ReservedName(const file::File& entry);

// An entry the run counts as checked and passes over without a line: outside the card,
// too deep, or named like the run's own files.
bool SkippedUnseen(const file::File& entry);

// Why this system cannot store the entry under its own name, or nullopt. On Windows: a
// segment of Path or the Name that ends in "." or " " (Windows would store it without
// them, onto another entry's file) or is a device name. Elsewhere names are stored as
// they are.
std::optional<std::string> NameProblem(const file::File& entry);

// The first "/"-separated segment of `path` that the card refuses as a name (it holds a
// character FAT, exFAT and Windows refuse), if any.
std::optional<std::string_view> RefusedSegment(std::string_view path);

// Why `entry` cannot have its name on the card: an earlier catalog entry with another
// identifier owns that name there. `remote_keys` indexes the catalog `entry` comes from.
std::optional<std::string> Clash(const file::File& entry, const FirstByKey& remote_keys);

}  // namespace korval
