// Plain-text layout of the help: running text wrapped at white space and two-column
// tables. Widths are counted in characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korval::cli {

// Runs of white space become one space; each line takes as many words as fit in `width`.
// A word longer than the width gets a line of its own. No words give no lines.
std::vector<std::string> Wrap(std::string_view text, size_t width);

struct TableRow {
  std::string left;
  std::string help;
};

// Lays out rows in a block `width` columns wide. The left column is as wide as the longest
// left cell below the limit (37.5 % of the width, at least 30); four spaces separate the
// columns. A left cell at or beyond the limit stands alone and its help follows below it,
// at the offset where help starts in the other rows.
std::vector<std::string> TwoColumnTable(const std::vector<TableRow>& rows, size_t width);

// Prefixes every line with `spaces` spaces.
std::vector<std::string> Indent(std::vector<std::string> lines, size_t spaces);

// Each line with its trailing spaces removed, followed by a line feed.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace korval::cli
