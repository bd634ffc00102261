// The Last-Modified dates a transfer applies to the file it wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korval::http {

// Seconds since the Unix epoch of an HTTP date in the IMF-fixdate form, exactly
// "Sun, 06 Nov 1994 08:49:37 GMT". The day name must be one of the seven, but whether it
// fits the date is not asked: the form is defined by its shape. Every other form (the
// obsolete RFC 850 and asctime forms, other zones, surrounding text, impossible dates)
// gives nullopt: a date we are not sure of is not applied.
std::optional<int64_t> ParseImfFixdate(std::string_view text);

}  // namespace korval::http
