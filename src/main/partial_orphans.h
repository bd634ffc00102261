// Partial files that no run would ever finish: a transfer cut by a crash, a kill or a
// pulled card left them marked, the catalog no longer lists them, and the scan hides them.
// They go, as older releases go, once the run's walk is done.
#pragma once

#include <string>
#include <vector>

#include "card.h"
#include "file/catalog.h"
#include "first_by_key.h"

namespace korval {

// The marked files (as the scan hid them) that `remote` lists neither by ID nor by their
// name on the card; `remote_keys` indexes `remote`.
std::vector<file::File> OrphanedPartialFiles(const std::vector<file::File>& marked,
                                             const file::Catalog& remote,
                                             const FirstByKey& remote_keys);

// Whether `orphan` still stands as the scan found it, a file with its marker beside it:
// the walk may have removed it since (an older release) or a transfer finished it.
bool StillMarked(const file::File& orphan, const Card& card);

// Removes each lone marker (Path + "/" + the marker's name) that still marks no file of
// its directory and is a plain file, without a line: it is the program's own dot-file.
void RemoveLoneMarkers(const std::vector<std::string>& lone_markers, const Card& card);

}  // namespace korval
