// Small text helpers shared by the parsers of the program: ASCII and UTF-8, no locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korval::text {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The white space of the C locale: space, \t, \n, \v, \f and \r.
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether every character is an ASCII digit (true for "").
bool AllDigits(std::string_view text);
// The number that ASCII digits alone spell (no sign, no blanks); nullopt for "", for any
// other character and past the largest uint64_t.
std::optional<uint64_t> DecimalNumber(std::string_view digits);

constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string LowerAscii(std::string_view text);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);

// The value of a hexadecimal digit (either case), -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes as lowercase hexadecimal digits, two a byte (a digest's usual text).
std::string HexDigits(const unsigned char* bytes, size_t length);
void AppendHexDigits(std::string& out, const unsigned char* bytes, size_t length);

// Without leading and trailing blanks (space and horizontal tab).
std::string_view TrimBlanks(std::string_view text);

// %XX sequences decoded; nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text);

// The length of the UTF-8 sequence that begins at text[at] when it is a valid one
// (shortest form, no surrogate, at most U+10FFFF), else 0.
size_t Utf8SequenceLength(std::string_view text, size_t at);
// Whether the whole text is valid UTF-8.
bool IsUtf8(std::string_view text);
// The code point of the valid sequence of `length` bytes at text[at] (a length that
// Utf8SequenceLength gave).
char32_t DecodeUtf8(std::string_view text, size_t at, size_t length);
// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t c);

// Whether a character is printable: a letter, mark, number, punctuation or symbol of
// Unicode 15.0, or the ASCII space (printable.cpp).
bool IsPrintable(char32_t c);

// Appends the character that begins at text[at] as quoted texts show it and returns the
// number of bytes it took: a printable character as itself; `quote` and "\" after a
// backslash; \a \b \f \n \r \t \v; \xHH for other characters below U+0080 and for
// each byte that is not UTF-8; \uHHHH and \UHHHHHHHH for the rest.
size_t AppendQuotedCharacter(std::string& out, std::string_view text, size_t at, char quote);

// The text as it may reach a terminal: each control character (C0, DEL and C1, the last
// as its two-byte UTF-8 form) written as "\x" and the two lowercase hexadecimal digits of
// its code point ("\x1b", "\x9b"), so that no text from outside can send the terminal a
// command. Everything else stays as it is, backslashes and bytes that are not UTF-8 too
// (a terminal that reads UTF-8 shows those as a replacement character), so a text
// without control characters comes back unchanged and escaping twice changes nothing.
std::string ForTerminal(std::string_view text);

// A system's reason text in the style of this program's messages: the first letter in
// lower case, unless the first two are capitals (an abbreviation such as "EOF").
// "No such file or directory" -> "no such file or directory".
std::string ReasonStyle(std::string_view reason);

}  // namespace korval::text
