// The texts that both implementations of platform.h print or return, written once. Only
// the platform files include this.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korval::platform::texts {

// The interrupt notices, each on a line of its own: the plain one, and the one that names
// the unfinished file kept (kInterruptedKeptBefore + path + kInterruptedKeptAfter). Plain
// character arrays, so that a signal handler can write them.
inline constexpr char kInterrupted[] = "\n> *** INTERRUPTED ***\n";
inline constexpr char kInterruptedKeptBefore[] = "\n> *** INTERRUPTED: kept unfinished ";
inline constexpr char kInterruptedKeptAfter[] = " to resume on the next run ***\n";

// The error of a captured run that was killed at its time limit.
inline std::string TimeLimitReached(std::string_view program, std::chrono::milliseconds limit) {
  return std::string(program) + " did not finish within " + std::to_string(limit.count() / 1000) +
         " s";
}

}  // namespace korval::platform::texts
