// Feeds arbitrary text to the Last-Modified date parser: a date it accepts prints back,
// through the C library's calendar, as exactly the text it came from but for its day
// name, which is one of the seven whether it fits the date or not. And the other way
// round, an instant taken from the input (any second of the years 0000 to 9999) printed
// as an IMF-fixdate parses back to that instant.
#include <time.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/chrono.h>

#include "fuzz_input.h"
#include "http/http_date.h"

namespace {

using korval::fuzz::Require;
using korval::http::ParseImfFixdate;

constexpr int64_t kFirstSecond = -62167219200;  // 0000-01-01 00:00:00 UTC
constexpr int64_t kLastSecond = 253402300799;   // 9999-12-31 23:59:59 UTC
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};

std::string ImfFixdate(int64_t instant) {
  const time_t t = instant;
  std::tm fields{};
  Require(gmtime_r(&t, &fields) != nullptr);
  return fmt::format("{:%a, %d %b %Y %H:%M:%S GMT}", fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = korval::fuzz::Text(data, size);
  if (const std::optional<int64_t> instant = ParseImfFixdate(text)) {
    Require(*instant >= kFirstSecond && *instant <= kLastSecond);
    Require(ImfFixdate(*instant).substr(3) == text.substr(3));
    Require(std::ranges::find(kDayNames, text.substr(0, 3)) != kDayNames.end());
  }

  uint64_t bits = 0;
  std::memcpy(&bits, data, std::min(size, sizeof bits));
  const int64_t instant =
      kFirstSecond + static_cast<int64_t>(bits % uint64_t(kLastSecond - kFirstSecond + 1));
  Require(ParseImfFixdate(ImfFixdate(instant)) == instant);
  return 0;
}
