// A file that is still being written carries a marker beside it: a dot-file in the same
// directory whose name is fixed by the file's name. The scan never counts a marked file
// as present, so a transfer cut by a crash, a kill or a pulled card is fetched again.
#pragma once

#include <string>
#include <string_view>

#include "file/md5_hex.h"

namespace korval::file {

inline constexpr std::string_view kPartialMarkerPrefix = ".korval-partial-";

// The marker's name for a file named `file_name`: the prefix and the MD5 of the name, so
// that it fits wherever the name itself fits.
std::string PartialMarkerName(std::string_view file_name);
// The same with a digest context the caller keeps for many names (a scan of a card).
std::string PartialMarkerName(std::string_view file_name, Md5Hasher& md5);

}  // namespace korval::file
