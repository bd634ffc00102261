#include "file/card_names.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace korval::file {
namespace {

// The lower-case code point of `c` where a card's case table folds it.
char32_t LowerCodePoint(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // Latin-1
  // Latin Extended-A: upper and lower in pairs, the upper one even, then odd from U+0139.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c + (c & 1);
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

}  // namespace

void AppendFoldedCase(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(LowerCodePoint(lead)));
      ++i;
      continue;
    }
    // Two-byte sequences hold every letter folded here (U+0080 to U+07FF); anything else,
    // valid or not, is kept byte for byte (a byte that starts no valid sequence alone).
    const size_t length = std::max<size_t>(text::Utf8SequenceLength(text, i), 1);
    if (length == 2) {
      text::AppendUtf8(out, LowerCodePoint(text::DecodeUtf8(text, i, length)));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
}

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendFoldedCase(text, out);
  return out;
}

std::string SwapAsciiCase(std::string_view text) {
  std::string out(text);
  bool swapped = false;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 0x20);
      swapped = true;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 0x20);
      swapped = true;
    }
  }
  return swapped ? out : std::string();
}

bool HasCardRefusedCharacter(std::string_view name) {
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
    if (std::string_view("\\:*?\"<>|").find(c) != std::string_view::npos) return true;
  }
  return false;
}

WindowsNameIssue WindowsNameProblem(std::string_view name) {
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return WindowsNameIssue::kTrailingDotOrSpace;
  }
  std::string base;
  for (const char c : name.substr(0, name.find('.'))) base.push_back(AsciiUpper(c));
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  bool device = false;
  for (std::string_view d : kDevices) device = device || base == d;
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
      base[3] <= '9') {
    device = true;
  }
  return device ? WindowsNameIssue::kDeviceName : WindowsNameIssue::kNone;
}

}  // namespace korval::file
