// The short decimal rendering of a byte count, for the progress line and the run summary.
#pragma once

#include <cstdint>
#include <string>

namespace korval::text {

// "999 B", "1.0 kB", "12 kB", "18 EB": decimal units in steps of 1000, one decimal below
// 10, no carry into the next unit.
std::string ByteSizeText(uint64_t count);

}  // namespace korval::text
