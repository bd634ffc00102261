// What both implementations of platform.h share: the system-neutral step of a listing
// (a captured run's rule: captured_output.h). Only the platform files include this.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace korval::platform {

// A listing in ascending byte order of the names, whatever order the system gave.
inline void SortByName(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

}  // namespace korval::platform
