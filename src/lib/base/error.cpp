#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace korval {

std::string OsReason(int errnum) { return text::ReasonStyle(std::strerror(errnum)); }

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
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (const size_t length = text::Utf8SequenceLength(text, i); length == 0) {
          out += fmt::format("\\x{:02x}", c);  // not valid UTF-8
        } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
          // C1 control characters (U+0080 to U+009F) are not printable either.
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
          i += 1;
        } else {
          // Multi-byte characters stay readable.
          out.append(text.substr(i, length));
          i += length - 1;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korval
