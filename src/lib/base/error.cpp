#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace korval {

std::string OsReason(int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

Error OsError(std::string_view operation, std::string_view path, int errnum) {
  std::string text = fmt::format("{} {}: {}", operation, path, OsReason(errnum));
  return errnum == ENOENT ? Error::NotFound(std::move(text)) : Error(std::move(text));
}

Error OsError2(std::string_view operation, std::string_view from, std::string_view to, int errnum) {
  std::string text = fmt::format("{} {} {}: {}", operation, from, to, OsReason(errnum));
  return errnum == ENOENT ? Error::NotFound(std::move(text)) : Error(std::move(text));
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) i += text::AppendQuotedCharacter(out, text, i, '"');
  out += '"';
  return out;
}

}  // namespace korval
