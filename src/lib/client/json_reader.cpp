/*
 * Reads JSON from a text in small steps that the caller drives, with pos_ moving forward through
 * text_. PeekValue tells the kind of the next value without consuming it, and the matching Read or
 * Begin method must follow, as those methods rely on the first character having been seen.
 * Containers are walked with Begin, then a value and a Next call for each entry, with ReadKey
 * before each value in an object. The first failure is kept in error_, and the stepping methods
 * refuse to go on after it. SkipValue combines the same steps to check and pass over a whole
 * value.
 */
#include "client/json_reader.h"

#include <fmt/format.h>

namespace korval::client::json_detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Surrogates are not filtered here; ReadEscape sorts them out before it calls this.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The offending character as an error text shows it, between single quotes: printable
// ASCII as itself, control characters and bytes that are not UTF-8 escaped, other
// UTF-8 characters as themselves.
std::string QuoteChar(std::string_view rest) {
  // Needs a non-empty rest.
  unsigned char c = static_cast<unsigned char>(rest[0]);
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  size_t length = Utf8SequenceLength(rest);
  if (length == 0) return fmt::format("'\\x{:02x}'", c);
  // C1 control characters (U+0080..U+009F) are escaped like the C0 ones.
  if (c == 0xC2 && static_cast<unsigned char>(rest[1]) < 0xA0) {
    return fmt::format("'\\u{:04x}'", static_cast<unsigned char>(rest[1]));
  }
  return fmt::format("'{}'", rest.substr(0, length));
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kBool: return "boolean";
    case Kind::kNull: return "null";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  // Reached only by a value outside the enumerators.
  return "value";
}

// Looks at the start of the given bytes only. A sequence cut off by the end of the text gives 0,
// because cont checks the bounds before it reads.
size_t Utf8SequenceLength(std::string_view bytes) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < bytes.size() && at(i) >= lo && at(i) <= hi;
  };
  if (bytes.empty()) return 0;
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // No overlong forms (E0 80..9F) and no encoded surrogates (ED A0..BF).
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // No overlong forms (F0 80..8F) and nothing above U+10FFFF (F4 90..).
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// pos_ must stand on the offending character and not at the end, since QuoteChar reads it; callers
// test AtEnd first. Returning false lets them fail in one statement, and an earlier error is kept.
bool Reader::Fail(std::string_view context) {
  if (!error_) {
    error_ = Error(fmt::format("invalid character {} {}", QuoteChar(text_.substr(pos_)), context));
  }
  return false;
}

bool Reader::FailEof() {
  if (!error_) error_ = Error("unexpected EOF");
  return false;
}

void Reader::SkipSpace() {
  while (!AtEnd() && IsSpace(Byte())) ++pos_;
}

bool Reader::Start(Kind& kind) {
  SkipSpace();
  if (AtEnd()) {
    // A body that is empty or all blanks gives "EOF", while one that stops inside a value gives
    // "unexpected EOF" through FailEof.
    error_ = Error("EOF");
    return false;
  }
  return PeekValue(kind);
}

// Judges by the first character alone, so "tru" is reported as a boolean here and fails later in
// ReadLiteral.
bool Reader::PeekValue(Kind& kind) {
  if (error_) return false;
  SkipSpace();
  if (AtEnd()) return FailEof();
  switch (Byte()) {
    case '"': kind = Kind::kString; return true;
    case 't':
    case 'f': kind = Kind::kBool; return true;
    case 'n': kind = Kind::kNull; return true;
    case '[': kind = Kind::kArray; return true;
    case '{': kind = Kind::kObject; return true;
    default:
      if (Byte() == '-' || IsDigit(Byte())) {
        kind = Kind::kNumber;
        return true;
      }
      return Fail("looking for beginning of value");
  }
}

// Stops right after the word without looking at what follows: in "[truex]" the x is left for
// NextElement to reject. For "nulx" the error is: invalid character 'x' in literal null (expecting
// 'l').
bool Reader::ReadLiteral(std::string_view word) {
  ++pos_;  // the first letter was seen by PeekValue
  for (size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (AtEnd()) return FailEof();
    if (Byte() != static_cast<unsigned char>(word[i])) {
      return Fail(fmt::format("in literal {} (expecting '{}')", word, word[i]));
    }
  }
  return true;
}

bool Reader::ReadBool(bool& value) {
  // Set from the first letter before the rest is checked, so the value counts only when the method
  // returns true.
  value = Byte() == 't';
  return ReadLiteral(value ? "true" : "false");
}

bool Reader::ReadNull() { return ReadLiteral("null"); }

// One or more digits; `context` names the place for a character that is not one.
bool Reader::ReadDigits(std::string_view context) {
  if (AtEnd()) return FailEof();
  if (!IsDigit(Byte())) return Fail(context);
  while (!AtEnd() && IsDigit(Byte())) ++pos_;
  return true;
}

// The number ends at the first character that cannot continue it; a top-level number
// may end the body.
bool Reader::ReadNumber(std::string_view& literal) {
  size_t start = pos_;
  if (Byte() == '-') ++pos_;
  if (AtEnd()) return FailEof();
  // A leading zero stands alone: "[012]" reads the number 0, and NextElement then fails at the 1.
  if (Byte() == '0') {
    ++pos_;
  } else if (!ReadDigits("in numeric literal")) {
    return false;
  }
  if (!AtEnd() && Byte() == '.') {
    ++pos_;
    if (!ReadDigits("after decimal point in numeric literal")) return false;
  }
  if (!AtEnd() && (Byte() == 'e' || Byte() == 'E')) {
    ++pos_;
    if (!AtEnd() && (Byte() == '+' || Byte() == '-')) ++pos_;
    if (!ReadDigits("in exponent of numeric literal")) return false;
  }
  // The literal is a view into text_, not a copy, and is valid only as long as that text.
  // Converting it is left to the caller.
  literal = text_.substr(start, pos_ - start);
  return true;
}

// Builds the value from the left: "00e9" gives 14 * 16 + 9 = 233. On a bad digit pos_ stays on it,
// so that Fail quotes the right character.
bool Reader::ReadHex4(unsigned& value) {
  value = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (AtEnd()) return FailEof();
    int digit = HexValue(Byte());
    if (digit < 0) return Fail("in \\u hexadecimal character escape");
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// At the character after a backslash.
bool Reader::ReadEscape(std::string* out) {
  if (AtEnd()) return FailEof();
  char plain = 0;
  switch (Byte()) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return Fail("in string escape code");
  }
  ++pos_;
  if (plain != 0) {
    if (out) *out += plain;
    return true;
  }
  unsigned cp;
  if (!ReadHex4(cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate counts only when a low one follows at once; otherwise it becomes
    // U+FFFD and whatever follows is read as usual (with its own errors).
    std::string_view rest = text_.substr(pos_);
    // Six characters are needed for a complete second escape: the backslash, the u and four
    // digits.
    if (rest.size() >= 6 && rest[0] == '\\' && rest[1] == 'u') {
      unsigned low = 0;
      bool hex = true;
      // Looks ahead without moving pos_, so that an escape which is no low surrogate can still be
      // read as its own character. After a bad digit low is meaningless, but hex is then false and
      // low is not used.
      for (int i = 2; i < 6 && hex; ++i) {
        int digit = HexValue(static_cast<unsigned char>(rest[i]));
        hex = digit >= 0;
        low = low * 16 + static_cast<unsigned>(digit);
      }
      if (hex && low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        // For D83D and DE00: 0x3D << 10 is 0xF400, the low part is 0x200, and with 0x10000 the sum
        // is U+1F600.
        if (out) AppendUtf8(*out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
    }
    if (out) *out += kReplacement;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    // A low surrogate that gets here had no high one directly before it, since the branch above
    // consumes complete pairs.
    if (out) *out += kReplacement;
  } else if (out) {
    AppendUtf8(*out, cp);
  }
  return true;
}

// Appends to out without clearing it. With a null out the string is checked in full but not
// stored.
bool Reader::ReadString(std::string* out) {
  ++pos_;             // the opening quote
  // Ordinary bytes are copied in one go when an escape, an invalid byte or the closing quote ends
  // the run. In ab\nc, "ab" is copied at the backslash, ReadEscape adds the line feed, and a new
  // run starts at c.
  size_t run = pos_;  // start of the bytes not yet copied to `out`
  auto flush = [&] {
    if (out) out->append(text_.data() + run, pos_ - run);
  };
  while (true) {
    if (AtEnd()) return FailEof();
    unsigned char c = Byte();
    if (c == '"') {
      flush();
      ++pos_;
      return true;
    }
    if (c == '\\') {
      // The flush must come before pos_ moves, or the backslash would be copied too.
      flush();
      ++pos_;
      if (!ReadEscape(out)) return false;
      run = pos_;
    } else if (c < 0x20) {
      // Control characters must be written as escapes in JSON, so a raw line break inside a string
      // is an error.
      return Fail("in string literal");
    } else if (c < 0x80) {
      ++pos_;
    } else if (size_t length = Utf8SequenceLength(text_.substr(pos_)); length > 0) {
      pos_ += length;
    } else {
      flush();
      if (out) *out += kReplacement;
      // Only one byte is replaced at a time, so two invalid bytes in a row give two U+FFFD. The
      // new run begins after the replaced byte.
      run = ++pos_;
    }
  }
}

// depth_ counts the open containers. It goes down where a closing bracket is consumed: in Begin
// for an empty container, otherwise in Next. The limit also bounds the recursion of SkipValue.
bool Reader::Enter() {
  if (++depth_ > kMaxDepth) {
    if (!error_) error_ = Error("exceeded max depth");
    return false;
  }
  return true;
}

bool Reader::BeginArray(bool& has_element) {
  ++pos_;
  if (!Enter()) return false;
  SkipSpace();
  // The end of the text is tested first because Byte() needs a character to read.
  has_element = AtEnd() || Byte() != ']';
  if (!has_element) {
    ++pos_;
    // An empty array is closed right here, so the caller must not call NextElement for it.
    --depth_;
  }
  return true;  // a missing element is reported by the PeekValue that looks for it
}

bool Reader::NextElement(bool& has_element) {
  if (error_) return false;
  SkipSpace();
  if (AtEnd()) return FailEof();
  if (Byte() == ',') {
    ++pos_;
    // Only the comma is consumed. In "[1,]" the caller goes on to PeekValue, which rejects the
    // bracket, so a trailing comma is an error.
    has_element = true;
    return true;
  }
  if (Byte() == ']') {
    ++pos_;
    --depth_;
    has_element = false;
    return true;
  }
  return Fail("after array element");
}

bool Reader::BeginObject(bool& has_member) {
  ++pos_;
  if (!Enter()) return false;
  SkipSpace();
  has_member = AtEnd() || Byte() != '}';
  if (!has_member) {
    ++pos_;
    // As with arrays, an empty object is already complete, and neither ReadKey nor NextMember may
    // follow.
    --depth_;
  }
  return true;  // ReadKey reports what stands in place of a member
}

// Consumes the key and its colon, leaving pos_ ready for PeekValue. In {"a":1,} it is called after
// the comma and fails on the brace.
bool Reader::ReadKey(std::string* key) {
  if (error_) return false;
  SkipSpace();
  if (AtEnd()) return FailEof();
  if (Byte() != '"') return Fail("looking for beginning of object key string");
  // ReadString appends, so a key buffer reused between members has to be emptied first.
  if (key) key->clear();
  if (!ReadString(key)) return false;
  SkipSpace();
  if (AtEnd()) return FailEof();
  if (Byte() != ':') return Fail("after object key");
  ++pos_;
  return true;
}

// Belongs after the member's value has been read or skipped; it accepts just a comma or the
// closing brace.
bool Reader::NextMember(bool& has_member) {
  if (error_) return false;
  SkipSpace();
  if (AtEnd()) return FailEof();
  if (Byte() == ',') {
    ++pos_;
    has_member = true;
    return true;
  }
  if (Byte() == '}') {
    ++pos_;
    --depth_;
    has_member = false;
    return true;
  }
  return Fail("after object key:value pair");
}

// Applies the same syntax checks as reading does, so a skipped value can still fail.
bool Reader::SkipValue() {
  Kind kind;
  if (!PeekValue(kind)) return false;
  switch (kind) {
    case Kind::kString: return ReadString(nullptr);
    case Kind::kNumber: {
      std::string_view literal;
      return ReadNumber(literal);
    }
    case Kind::kBool: {
      bool value;
      return ReadBool(value);
    }
    case Kind::kNull: return ReadNull();
    case Kind::kArray: {
      bool more;
      if (!BeginArray(more)) return false;
      while (more) {
        // The order matters: NextElement may look for a comma or bracket only once the nested
        // value has been consumed.
        if (!SkipValue() || !NextElement(more)) return false;
      }
      return true;
    }
    case Kind::kObject: {
      bool more;
      if (!BeginObject(more)) return false;
      while (more) {
        // The short-circuit keeps the order key, value, separator and stops at the first failure,
        // leaving that error in error_.
        if (!ReadKey(nullptr) || !SkipValue() || !NextMember(more)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace korval::client::json_detail
