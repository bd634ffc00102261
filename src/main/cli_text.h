// Character-level helpers of the command line: widths, distances and case are counted in
// characters (UTF-8 code points), not bytes, because users type characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korval::cli {

// Splits UTF-8 text into its characters; a byte that starts no valid sequence stands alone.
std::vector<std::string_view> Characters(std::string_view text);

size_t CharCount(std::string_view text);

// Least number of single-character insertions, deletions and substitutions.
size_t EditDistance(std::string_view a, std::string_view b);

// Lower case as a card folds letters (file::FoldCase): ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic; other characters (and invalid bytes) pass through unchanged.
std::string LowerCase(std::string_view text);

}  // namespace korval::cli
