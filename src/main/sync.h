// The update run: brings the card at a root path in step with one architecture's catalog.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace korval {

// Validates, scans, creates directories, transfers what the card lacks, removes older
// releases of the cores it replaced, and prints the summary. Fatal problems end the
// process with status 1; transfer failures do not. Up to `transfers` files are fetched
// at once; what is printed is the same for any number.
void RunSync(const std::string& arch, std::string root, size_t transfers,
             std::chrono::steady_clock::time_point start);

}  // namespace korval
