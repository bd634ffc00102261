#include "cli_text.h"

#include <algorithm>

#include "base/text.h"
#include "file/card_names.h"

namespace korval::cli {

std::vector<std::string_view> Characters(std::string_view text) {
  std::vector<std::string_view> chars;
  while (!text.empty()) {
    // At least one byte must go in each round, or a length of 0 would loop forever.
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
      // Saved before it is overwritten, since the next column needs it as its diagonal. For "ab"
      // and "b" the row goes 0 1, then 1 1, then 2 1: distance 1.
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::string LowerCase(std::string_view text) { return file::FoldCase(text); }

}  // namespace korval::cli
