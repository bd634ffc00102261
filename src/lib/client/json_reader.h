// The token level of the document decoder: reads JSON syntax from the start of a byte
// stream, one piece at a time, and stops at the first syntax error, keeping its text.
// Private to the decoder (json.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korval::client::json_detail {

enum class Kind { kString, kNumber, kBool, kNull, kArray, kObject };

// The name of a kind as mismatch texts print it: "string", "number", "boolean", ...
std::string_view KindName(Kind kind);

// Containers nested deeper than this are a syntax error: a hostile document cannot
// exhaust the stack of the recursive decoder.
inline constexpr int kMaxDepth = 1000;

// Every method returns false once a syntax error has been met; error() then holds it.
// The caller drives the grammar: Start, then for each value PeekValue and the matching
// Read/Begin call.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips leading white space and tells the kind of the top-level value ("EOF" when
  // there is none).
  bool Start(Kind& kind);
  // Skips white space and tells the kind of the value that follows, consuming nothing.
  bool PeekValue(Kind& kind);

  // Each of these reads a whole value of its kind; `out` may be null to discard it.
  // Texts come out as UTF-8 with escapes decoded; invalid bytes and unpaired
  // surrogates become U+FFFD.
  bool ReadString(std::string* out);
  bool ReadNumber(std::string_view& literal);
  bool ReadBool(bool& value);
  bool ReadNull();
  // Reads and discards a value of any kind.
  bool SkipValue();

  // Arrays: BeginArray consumes "[" and says whether an element follows; after each
  // element NextElement consumes "," or "]" and says whether another one follows.
  bool BeginArray(bool& has_element);
  bool NextElement(bool& has_element);
  // Objects: likewise, and ReadKey reads a member name (null: discard) and the ":" after it.
  bool BeginObject(bool& has_member);
  bool ReadKey(std::string* key);
  bool NextMember(bool& has_member);

  const Error& error() const { return error_; }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  unsigned char Byte() const { return static_cast<unsigned char>(text_[pos_]); }
  void SkipSpace();
  bool Enter();
  bool ReadLiteral(std::string_view word);
  bool ReadDigits(std::string_view context);
  bool ReadEscape(std::string* out);
  bool ReadHex4(unsigned& value);
  // "invalid character 'c' <context>" for the character at the current position.
  bool Fail(std::string_view context);
  bool FailEof();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  Error error_;
};

// Length of the valid UTF-8 sequence at the start of `bytes`, 0 when it is not one.
size_t Utf8SequenceLength(std::string_view bytes);

}  // namespace korval::client::json_detail
