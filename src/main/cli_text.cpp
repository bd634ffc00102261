#include "cli_text.h"

#include <algorithm>

namespace korval::cli {

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when there is none.
size_t SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  char32_t min = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  char32_t code = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

char32_t Decode(std::string_view ch) {
  if (ch.size() == 1) return static_cast<unsigned char>(ch[0]);
  char32_t code = static_cast<unsigned char>(ch[0]) & (0x7f >> ch.size());
  for (size_t i = 1; i < ch.size(); ++i) code = (code << 6) | (static_cast<unsigned char>(ch[i]) & 0x3f);
  return code;
}

// Every letter LowerLetter changes lies below U+0800, so one or two bytes suffice.
void Encode(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
    return;
  }
  out += static_cast<char>(0xc0 | (code >> 6));
  out += static_cast<char>(0x80 | (code & 0x3f));
}

char32_t LowerLetter(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xc0 && c <= 0xde && c != 0xd7) return c + 0x20;   // Latin-1
  if (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) return c + 0x20;  // Greek
  if (c >= 0x410 && c <= 0x42f) return c + 0x20;                 // Cyrillic
  if (c >= 0x400 && c <= 0x40f) return c + 0x50;
  return c;
}

}  // namespace

std::vector<std::string_view> Characters(std::string_view text) {
  std::vector<std::string_view> chars;
  while (!text.empty()) {
    const size_t length = std::max<size_t>(SequenceLength(text), 1);
    chars.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return chars;
}

size_t CharCount(std::string_view text) { return Characters(text).size(); }

size_t EditDistance(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> x = Characters(a), y = Characters(b);
  // One row of the classic table at a time.
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view ch : Characters(text)) {
    if (ch.size() > 2 || (ch.size() == 1 && static_cast<unsigned char>(ch[0]) >= 0x80)) {
      out += ch;
    } else {
      Encode(LowerLetter(Decode(ch)), out);
    }
  }
  return out;
}

}  // namespace korval::cli
