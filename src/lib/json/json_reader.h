// The token level of the document decoder: reads JSON syntax from the start of a byte
// stream, one piece at a time, and stops at the first syntax error, keeping its text.
// The bytes come from a ByteSource in pieces of any size, or from one text held whole;
// the reader keeps a window of at most kWindow bytes, so a token may span any number of
// pieces and memory never depends on the length of the stream. Private to the decoder
// (json.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace korval::json::json_detail {

enum class Kind { kString, kNumber, kBool, kNull, kArray, kObject };

// The name of a kind as mismatch texts print it: "string", "number", "boolean", ...
std::string_view KindName(Kind kind);

// Arrays and objects nested deeper than this are a syntax error ("exceeded max depth"):
// a hostile document cannot exhaust the stack of the recursive decoder.
inline constexpr int kMaxNesting = 1000;

// The longest text or number literal a decoder keeps, in bytes: a longer one ends the
// decoding as a syntax error does ("string longer than 4096 bytes", "number longer than
// 4096 bytes"), as soon as it has passed the bound, so that one value of a hostile
// document cannot fill memory. Values that are only skipped have no such bound.
inline constexpr size_t kMaxKept = 4096;

// Every method returns false once a syntax error has been met; error() then holds it.
// The caller drives the grammar: Start, then for each value PeekValue and the matching
// Read/Begin call. Nothing is read from the source beyond what the value needs: a
// top-level number needs one byte past its end, every other value none.
class Reader {
 public:
  static constexpr size_t kWindow = 64 * 1024;

  explicit Reader(std::string_view text) : cur_(text.data()), end_(text.data() + text.size()) {}
  explicit Reader(ByteSource& source) : source_(&source) {}

  // Skips leading white space and tells the kind of the top-level value ("EOF" when
  // there is none).
  bool Start(Kind& kind);
  // Skips white space and tells the kind of the value that follows, consuming nothing.
  bool PeekValue(Kind& kind);

  // Each of these reads a whole value of its kind; `out` may be null to discard it.
  // Texts come out as UTF-8 with escapes decoded; invalid bytes and unpaired
  // surrogates become U+FFFD. A number's literal stays valid until the next call.
  // A text stops growing once it is longer than `limit` (it then holds more than `limit`
  // bytes of its beginning, and the rest is only checked); one that grows past kMaxKept
  // is refused.
  bool ReadString(std::string* out, size_t limit = std::string::npos);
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
  bool ReadKey(std::string* key, size_t limit = std::string::npos);
  bool NextMember(bool& has_member);

  const Error& error() const { return error_; }

 private:
  // Whether a byte is at hand, reading more when the window is used up.
  bool More() { return cur_ < end_ || Fill(1); }
  // Makes at least `need` bytes (at most 8) available unless the stream ends first;
  // tells whether they are. Moves the unread bytes to the front of the window.
  bool Fill(size_t need);
  unsigned char Byte() const { return static_cast<unsigned char>(*cur_); }
  void SkipSpace();
  bool Enter();
  bool BeginContainer(unsigned char close, bool& has_item);
  bool NextItem(unsigned char close, const char* after, bool& has_item);
  bool ReadLiteral(std::string_view word);
  bool ReadDigits(std::string_view context);
  // The error for a text or literal (`what`) that has grown past kMaxKept.
  bool FailTooLong(std::string_view what);
  bool ReadEscape(std::string* out);
  bool ReadHex4(unsigned& value);
  // "invalid character 'c' <context>" for the character at the current position.
  bool Fail(std::string_view context);
  // "unexpected EOF", or the source's read error when the stream broke off.
  bool FailEof();

  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  ByteSource* source_ = nullptr;  // null: the whole text is in the window
  bool source_ended_ = false;
  std::unique_ptr<char[]> window_;
  Error read_error_;    // the source's failure; until needed, it only ends the stream
  std::string number_;  // the literal of the latest number
  bool keep_digits_ = true;
  int depth_ = 0;
  Error error_;
};

}  // namespace korval::json::json_detail
