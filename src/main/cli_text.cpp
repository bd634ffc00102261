#include "cli_text.h"

#include <algorithm>

#include "base/text.h"

namespace korval::cli {

namespace {

char32_t LowerLetter(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xc0 && c <= 0xde && c != 0xd7) return c + 0x20;     // Latin-1
  if (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) return c + 0x20;  // Greek
  if (c >= 0x410 && c <= 0x42f) return c + 0x20;                // Cyrillic
  if (c >= 0x400 && c <= 0x40f) return c + 0x50;
  return c;
}

}  // namespace

std::vector<std::string_view> Characters(std::string_view text) {
  std::vector<std::string_view> chars;
  while (!text.empty()) {
    const size_t length = std::max<size_t>(text::Utf8SequenceLength(text, 0), 1);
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
      text::AppendUtf8(out, LowerLetter(text::DecodeUtf8(ch, 0, ch.size())));
    }
  }
  return out;
}

}  // namespace korval::cli
