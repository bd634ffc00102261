/*
 * Turns errno values into error texts and quotes strings, leaving wording style and character
 * escapes to the text helpers.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace korval {

std::string OsReason(int errnum) { return text::ReasonStyle(std::strerror(errnum)); }

Error OsError(std::string_view operation, std::string_view path, int errnum) {
  std::string text = fmt::format("{} {}: {}", operation, path, OsReason(errnum));
  // Only ENOENT makes IsNotFound() true; EACCES, for example, gives a plain failure.
  return errnum == ENOENT ? Error::NotFound(std::move(text)) : Error(std::move(text));
}

Error OsError2(std::string_view operation, std::string_view from, std::string_view to, int errnum) {
  std::string text = fmt::format("{} {} {}: {}", operation, from, to, OsReason(errnum));
  return errnum == ENOENT ? Error::NotFound(std::move(text)) : Error(std::move(text));
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // The helper's return value advances i, so it must be above zero for the loop to end.
  for (size_t i = 0; i < text.size();) i += text::AppendQuotedCharacter(out, text, i, '"');
  out += '"';
  return out;
}

}  // namespace korval
