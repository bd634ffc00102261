#include "cli_layout.h"

#include <algorithm>

#include "base/text.h"
#include "cli_text.h"

namespace korval::cli {

namespace {

using text::IsSpace;

// The views point into `text`, so they are good only while its buffer lives.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::vector<std::string> Wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  size_t line_chars = 0;
  for (std::string_view word : Words(text)) {
    const size_t word_chars = CharCount(word);
    // The 1 is the joining space: at width 10, "hello" takes "word" (5 + 1 + 4 = 10) but not
    // "world" (11).
    if (!lines.empty() && line_chars + 1 + word_chars <= width) {
      lines.back() += ' ';
      lines.back() += word;
      line_chars += 1 + word_chars;
    } else {
      lines.emplace_back(word);
      line_chars = word_chars;
    }
  }
  return lines;
}

std::vector<std::string> TwoColumnTable(const std::vector<TableRow>& rows, size_t width) {
  // Width 80 gives 30, width 120 gives 45.
  const size_t limit = std::max<size_t>(30, width * 3 / 8);
  size_t left_width = 0;
  for (const TableRow& row : rows) {
    const size_t chars = CharCount(row.left);
    // Long cells are left out so that one of them cannot push the help column to the right for
    // every row.
    if (chars < limit) left_width = std::max(left_width, chars);
  }
  const std::string gap(4, ' ');
  const std::string help_offset(left_width + gap.size(), ' ');
  // The sizes are unsigned, so a plain subtraction would wrap round in a narrow block; width 1
  // puts each word on its own line.
  const size_t help_width = width > help_offset.size() ? width - help_offset.size() : 1;

  std::vector<std::string> lines;
  for (const TableRow& row : rows) {
    const std::vector<std::string> help = Wrap(row.help, help_width);
    const size_t left_chars = CharCount(row.left);
    size_t next = 0;
    if (left_chars >= limit) {
      lines.push_back(row.left);
    } else {
      std::string first = row.left + std::string(left_width - left_chars, ' ') + gap;
      // Advancing `next` here makes the loop below start at the second help line.
      if (!help.empty()) first += help[next++];
      lines.push_back(std::move(first));
    }
    for (; next < help.size(); ++next) lines.push_back(help_offset + help[next]);
  }
  return lines;
}

std::vector<std::string> Indent(std::vector<std::string> lines, size_t spaces) {
  for (std::string& line : lines) line.insert(0, spaces, ' ');
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    const size_t end = line.find_last_not_of(' ');
    if (end != std::string::npos) text.append(line, 0, end + 1);
    text += '\n';
  }
  return text;
}

}  // namespace korval::cli
