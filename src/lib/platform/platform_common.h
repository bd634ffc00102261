// What both implementations of platform.h share: the texts they print or return, and the
// system-neutral steps of a listing and of a captured run. Only the platform files
// include this.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace korval::platform {
namespace texts {

// The error of a captured run that was killed at its time limit.
inline std::string TimeLimitReached(std::string_view program, std::chrono::milliseconds limit) {
  return std::string(program) + " did not finish within " + std::to_string(limit.count() / 1000) +
         " s";
}

}  // namespace texts

// A listing in ascending byte order of the names, whatever order the system gave.
inline void SortByName(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

// Appends to a captured output what still fits under `limit` bytes; the rest is dropped.
inline void KeepOutput(std::string& output, size_t limit, const char* data, size_t size) {
  const size_t room = output.size() < limit ? limit - output.size() : 0;
  output.append(data, std::min(room, size));
}

// The time from now until `deadline`, zero or less once it has passed.
inline std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

}  // namespace korval::platform
