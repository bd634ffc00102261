/*
 * Converts a fixed-width HTTP date to seconds since the Unix epoch. The length and separators are
 * checked first, then the fields are cut out by position, range-checked and passed to the calendar
 * types of <chrono>, which reject days that do not exist.
 */
#include "http/http_date.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/text.h"

namespace korval::http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A name that is not in the table gives -1; the comparison is exact, letter case included.
int IndexOf(std::string_view name, const auto& names) {
  const auto found = std::ranges::find(names, name);
  return found == names.end() ? -1 : static_cast<int>(found - names.begin());
}

// A fixed-width decimal field; -1 when a character is not a digit.
int Digits(std::string_view text) {
  const std::optional<uint64_t> value = text::DecimalNumber(text);
  return value ? static_cast<int>(*value) : -1;
}

}  // namespace

// The length is tested before anything else, so the fixed offsets after it stay inside the text.
std::optional<int64_t> ParseImfFixdate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field has a fixed width and place.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // The day name is read for its shape alone: the date says which day it was.
  const bool day_name = IndexOf(text.substr(0, 3), kDays) >= 0;
  const int day = Digits(text.substr(5, 2));
  // An unknown month gives -1 + 1 = 0, which the range check refuses; "Nov" at index 10 gives 11.
  const int month = IndexOf(text.substr(8, 3), kMonths) + 1;
  const int year = Digits(text.substr(12, 4));
  const int hour = Digits(text.substr(17, 2));
  const int minute = Digits(text.substr(20, 2));
  const int second = Digits(text.substr(23, 2));
  // Day 0 and days past the month's end get through here and are left to date.ok(). A leap second,
  // 60, is refused.
  if (!day_name || day < 0 || month < 1 || year < 0 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // This knows month lengths and leap years: 29 Feb 2024 passes, 29 Feb 2023 does not.
  if (!date.ok()) return std::nullopt;
  const std::chrono::sys_days midnight(date);
  const std::chrono::sys_seconds instant = midnight + std::chrono::hours(hour) +
                                           std::chrono::minutes(minute) +
                                           std::chrono::seconds(second);
  // Dates before 1970 give a negative count, so a caller cannot use the sign to detect failure.
  return instant.time_since_epoch().count();
}

}  // namespace korval::http
