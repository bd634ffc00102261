#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace korval::text {

bool AllDigits(std::string_view text) { return std::all_of(text.begin(), text.end(), IsDigit); }

std::optional<uint64_t> DecimalNumber(std::string_view digits) {
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Folding keeps the length, so texts of different size cannot match; the test also keeps b[i] in
  // range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  // Decoding can only shorten the text, so one reservation is enough.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4", i + 2 is 2, equal to the size, and the
    // decoding fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigitValue(text[i + 1]);
    const int low = HexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter A. The result can hold any byte value, so it need
    // not be valid UTF-8.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Needs at < text.size(), as the lead byte is read without a check.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed ranges reject longer spellings of smaller code points: E0 80 80 would be
    // another form of U+0000.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which rely on the whole sequence being inside the text.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

bool IsUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

char32_t DecodeUtf8(std::string_view text, size_t at, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) return byte(0);
  // The shift leaves just the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07
  // for 4. C3 A9 gives 3, then (3 << 6) | 0x29 = U+00E9.
  char32_t c = byte(0) & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3F);
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // The highest bits go into the lead byte and six into each byte after it, so U+1F600 becomes
    // F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t AppendQuotedCharacter(std::string& out, std::string_view text, size_t at, char quote) {
  const char c = text[at];
  if (c == quote || c == '\\') {
    out += '\\';
    out += c;
    return 1;
  }
  switch (c) {
    case '\a': out += "\\a"; return 1;
    case '\b': out += "\\b"; return 1;
    case '\f': out += "\\f"; return 1;
    case '\n': out += "\\n"; return 1;
    case '\r': out += "\\r"; return 1;
    case '\t': out += "\\t"; return 1;
    case '\v': out += "\\v"; return 1;
    default: break;
  }
  const size_t length = Utf8SequenceLength(text, at);
  if (length == 0) {
    // Takes one byte only, so the next call can find a valid sequence starting right after the bad
    // byte.
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    return 1;
  }
  const char32_t code = DecodeUtf8(text, at, length);
  if (IsPrintable(code)) {
    out.append(text.substr(at, length));
  } else if (code < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(code));
  } else if (code < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(code));
  }
  return length;
}

namespace {

// The length of the control character at text[at] (1 for C0 and DEL, 2 for the UTF-8
// form of C1), 0 when none begins there.
size_t ControlLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (byte(at) < 0x20 || byte(at) == 0x7F) return 1;
  if (byte(at) == 0xC2 && at + 1 < text.size() && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) {
    return 2;
  }
  return 0;
}

}  // namespace

std::string ForTerminal(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text before this is in `out`
  for (size_t at = 0; at < text.size(); ++at) {
    const size_t length = ControlLength(text, at);
    if (length == 0) continue;
    if (out.empty()) out.reserve(text.size() + 8);
    out.append(text.substr(copied, at - copied));
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at + length - 1]));
    at += length - 1;
    copied = at + 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string ReasonStyle(std::string_view reason) {
  std::string styled(reason);
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // A lone capital is lowered too, since the second test needs two characters.
  if (!styled.empty() && upper(styled[0]) && !(styled.size() > 1 && upper(styled[1]))) {
    styled[0] = LowerAscii(styled[0]);
  }
  return styled;
}

void AppendHexDigits(std::string& out, const unsigned char* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t start = out.size();
  out.resize(start + 2 * length);
  char* at = out.data() + start;
  for (size_t i = 0; i < length; ++i) {
    *at++ = kDigits[bytes[i] >> 4];
    *at++ = kDigits[bytes[i] & 0x0f];
  }
}

std::string HexDigits(const unsigned char* bytes, size_t length) {
  std::string hex;
  hex.reserve(2 * length);
  AppendHexDigits(hex, bytes, length);
  return hex;
}

}  // namespace korval::text
