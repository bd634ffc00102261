// The card's own catalog: one entry per file below the root, read from the directory tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "file/catalog.h"

namespace korval::file {

// How many folders deep below the root the scan goes: a folder deeper than this fails the
// whole scan.
inline constexpr int kMaxFolderDepth = 10;

// Scans root + "/" + sub, `depth` levels below the root, and replaces `out` with its files
// in depth-first name-byte order. Start with (root, "", 0); sub holds a leading "/" before
// every level ("/games/extra"). Names beginning with "." are skipped with all they hold; a
// link is an entry of its own and is not followed. Entries get Path = sub without its
// leading "/", ID = Md5Hex(Path + "/" + Name), the listing's mtime, and Core/Version when
// the name is a core file.
//
// Errors: "max recursion limit reached" for a directory more than kMaxFolderDepth levels
// deep (before it is read, so even an empty one fails), or the listing error naming the
// operation and the path. When a subdirectory fails, `out` holds the entries of this level
// gathered before that subdirectory; when this level cannot be listed, `out` is empty.
//
// With `hidden`, the scan also tells what of the program's own it passed over, whatever
// their names: see HiddenFiles.
struct HiddenFiles;
Error GetLocalCatalog(std::string_view root, std::string_view sub, int depth, Catalog& out,
                      HiddenFiles* hidden = nullptr);

// What a scan hides as the program's own, in scan order; usually nothing.
struct HiddenFiles {
  // Files with their partial-file marker beside them, as entries of the catalog would
  // be (dot names included).
  std::vector<File> marked;
  // Markers of no file that stands beside them: Path + "/" + the marker's name.
  std::vector<std::string> lone_markers;
};

// Splits a core file name, NAME_VERSION.rbf, as the whole-name pattern
// \A([A-Za-z0-9\-]+)_([0-9a-zA-Z\-_]+)\.rbf\z does. Returns false, leaving `core` and
// `version` untouched, when the name does not match.
bool SplitCoreFileName(std::string_view name, std::string& core, std::string& version);

}  // namespace korval::file
