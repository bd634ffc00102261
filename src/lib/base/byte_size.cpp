#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/byte_size.h"

namespace korval::text {

std::string ByteSizeText(uint64_t count) {
  if (count < 10) return fmt::format("{} B", count);
  static constexpr std::array<std::string_view, 7> kUnits = {"B",  "kB", "MB", "GB",
                                                             "TB", "PB", "EB"};
  static constexpr std::array<uint64_t, 7> kPowers = {
      1, 1000, 1000000, 1000000000, 1000000000000, 1000000000000000, 1000000000000000000};
  // The exponent comes from the logarithms in double precision, so a count just below a
  // power of 1000 may take the larger unit (999,999,999,999,999 is "1.0 PB"); only an
  // exact power, which the logarithms may put just below its exponent, is corrected.
  auto exponent = static_cast<size_t>(std::log(static_cast<double>(count)) / std::log(1000.0));
  exponent = std::min(exponent, kUnits.size() - 1);
  if (exponent + 1 < kUnits.size() && count == kPowers[exponent + 1]) ++exponent;
  const double value =
      std::floor(static_cast<double>(count) / static_cast<double>(kPowers[exponent]) * 10 + 0.5) /
      10;
  // "%.0f" rounds a tie to the even neighbour (12.5 -> 12); there is no carry into the
  // next unit (999.5 kB -> "1000 kB").
  if (value < 10) return fmt::format("{:.1f} {}", value, kUnits[exponent]);
  return fmt::format("{:.0f} {}", value, kUnits[exponent]);
}

}  // namespace korval::text
