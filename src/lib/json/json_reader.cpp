#include "json/json_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace korval::json::json_detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// JSON's four: no \v or \f, unlike the C locale's white space.
bool IsJsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using text::IsDigit;

// The offending character as an error text shows it, between single quotes: printable
// characters as themselves, others escaped ('\n', '\x01', '\ufeff', and '\xff' for a
// byte that is not UTF-8).
std::string QuoteChar(std::string_view rest) {
  std::string out = "'";
  text::AppendQuotedCharacter(out, rest, 0, '\'');
  out += '\'';
  return out;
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
  return "value";
}

bool Reader::Fill(size_t need) {
  size_t have = static_cast<size_t>(end_ - cur_);
  if (have >= need) return true;
  if (source_ == nullptr || source_ended_) return false;
  if (!window_) window_ = std::make_unique<char[]>(kWindow);
  if (have > 0) std::memmove(window_.get(), cur_, have);
  cur_ = window_.get();
  end_ = cur_ + have;
  while (have < need) {
    ByteSource::ReadResult got = source_->Read(window_.get() + have, kWindow - have);
    if (got.kind == ByteSource::ReadKind::kData) {
      have += std::min(got.size, kWindow - have);
      end_ = cur_ + have;
      continue;
    }
    source_ended_ = true;
    if (got.kind == ByteSource::ReadKind::kError) read_error_ = std::move(got.error);
    return false;
  }
  return true;
}

bool Reader::Fail(std::string_view context) {
  if (error_.ok()) {
    Fill(4);  // the whole character, when the stream holds it
    error_ = Error(fmt::format("invalid character {} {}",
                               QuoteChar(std::string_view(cur_, static_cast<size_t>(end_ - cur_))),
                               context));
  }
  return false;
}

bool Reader::FailTooLong(std::string_view what) {
  if (error_.ok()) error_ = Error(fmt::format("{} longer than {} bytes", what, kMaxKept));
  return false;
}

bool Reader::FailEof() {
  if (error_.ok()) error_ = read_error_ ? read_error_ : Error("unexpected EOF");
  return false;
}

void Reader::SkipSpace() {
  do {
    while (cur_ < end_ && IsJsonSpace(Byte())) ++cur_;
  } while (cur_ == end_ && Fill(1));
}

bool Reader::Start(Kind& kind) {
  SkipSpace();
  if (!More()) {
    error_ = read_error_ ? read_error_ : Error("EOF");
    return false;
  }
  return PeekValue(kind);
}

bool Reader::PeekValue(Kind& kind) {
  if (error_) return false;
  SkipSpace();
  if (!More()) return FailEof();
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

bool Reader::ReadLiteral(std::string_view word) {
  ++cur_;  // the first letter was seen by PeekValue
  for (size_t i = 1; i < word.size(); ++i, ++cur_) {
    if (!More()) return FailEof();
    if (Byte() != static_cast<unsigned char>(word[i])) {
      return Fail(fmt::format("in literal {} (expecting '{}')", word, word[i]));
    }
  }
  return true;
}

bool Reader::ReadBool(bool& value) {
  value = Byte() == 't';
  return ReadLiteral(value ? "true" : "false");
}

bool Reader::ReadNull() { return ReadLiteral("null"); }

// One or more digits, appended to the literal; `context` names the place for a character
// that is not one.
bool Reader::ReadDigits(std::string_view context) {
  if (!More()) return FailEof();
  if (!IsDigit(Byte())) return Fail(context);
  do {
    const char* run = cur_;
    while (cur_ < end_ && IsDigit(Byte())) ++cur_;
    if (keep_digits_) {
      number_.append(run, cur_);
      if (number_.size() > kMaxKept) return FailTooLong("number");
    }
  } while (cur_ == end_ && Fill(1) && IsDigit(Byte()));
  return true;
}

// The number ends at the first character that cannot continue it; a top-level number
// may end the body.
bool Reader::ReadNumber(std::string_view& literal) {
  number_.clear();
  if (Byte() == '-') {
    number_ += '-';
    ++cur_;
  }
  if (!More()) return FailEof();
  if (Byte() == '0') {
    number_ += '0';
    ++cur_;
  } else if (!ReadDigits("in numeric literal")) {
    return false;
  }
  if (More() && Byte() == '.') {
    number_ += '.';
    ++cur_;
    if (!ReadDigits("after decimal point in numeric literal")) return false;
  }
  if (More() && (Byte() == 'e' || Byte() == 'E')) {
    number_ += static_cast<char>(Byte());
    ++cur_;
    if (More() && (Byte() == '+' || Byte() == '-')) {
      number_ += static_cast<char>(Byte());
      ++cur_;
    }
    if (!ReadDigits("in exponent of numeric literal")) return false;
  }
  literal = number_;
  return true;
}

bool Reader::ReadHex4(unsigned& value) {
  value = 0;
  for (int i = 0; i < 4; ++i, ++cur_) {
    if (!More()) return FailEof();
    int digit = text::HexDigitValue(static_cast<char>(Byte()));
    if (digit < 0) return Fail("in \\u hexadecimal character escape");
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// At the character after a backslash.
bool Reader::ReadEscape(std::string* out) {
  if (!More()) return FailEof();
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
  ++cur_;
  if (plain != 0) {
    if (out) *out += plain;
    return true;
  }
  unsigned cp;
  if (!ReadHex4(cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate counts only when a low one follows at once; otherwise it becomes
    // U+FFFD and whatever follows is read as usual (with its own errors).
    if (Fill(6) && cur_[0] == '\\' && cur_[1] == 'u') {
      unsigned low = 0;
      bool hex = true;
      for (int i = 2; i < 6 && hex; ++i) {
        int digit = text::HexDigitValue(cur_[i]);
        hex = digit >= 0;
        low = low * 16 + static_cast<unsigned>(digit);
      }
      if (hex && low >= 0xDC00 && low <= 0xDFFF) {
        cur_ += 6;
        if (out) text::AppendUtf8(*out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
    }
    if (out) *out += kReplacement;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    if (out) *out += kReplacement;
  } else if (out) {
    text::AppendUtf8(*out, cp);
  }
  return true;
}

bool Reader::ReadString(std::string* out, size_t limit) {
  ++cur_;                  // the opening quote
  const char* run = cur_;  // start of the bytes not yet copied to `out`
  // Copies what was scanned; false once a kept text is past kMaxKept.
  auto flush = [&] {
    if (out) {
      out->append(run, cur_);
      if (out->size() > limit) out = nullptr;  // enough to tell: the rest is only checked
    }
    return out == nullptr || out->size() <= kMaxKept;
  };
  while (true) {
    // A long text is copied, and its bound checked, in pieces of at most kMaxKept bytes:
    // even one held whole in the window is refused without being copied whole.
    if (static_cast<size_t>(cur_ - run) >= kMaxKept) {
      if (!flush()) return FailTooLong("string");
      run = cur_;
    }
    // Plain ASCII, the bulk of every document, in one tight loop.
    const char* stop = cur_ + std::min(static_cast<size_t>(end_ - cur_), kMaxKept);
    while (cur_ < stop) {
      unsigned char c = Byte();
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++cur_;
    }
    if (cur_ == stop && cur_ != end_) continue;
    if (cur_ == end_) {
      if (!flush()) return FailTooLong("string");
      if (!Fill(1)) return FailEof();
      run = cur_;
      continue;
    }
    unsigned char c = Byte();
    if (c == '"') {
      if (!flush()) return FailTooLong("string");
      ++cur_;
      return true;
    }
    if (c == '\\') {
      if (!flush()) return FailTooLong("string");
      ++cur_;
      if (!ReadEscape(out)) return false;
      run = cur_;
    } else if (c < 0x20) {
      // A text past its bound is that, wherever the window happens to end.
      if (!flush()) return FailTooLong("string");
      return Fail("in string literal");
    } else {
      if (end_ - cur_ < 4) {
        // A sequence that may run past the window: bring in the rest of it first.
        if (!flush()) return FailTooLong("string");
        Fill(4);
        run = cur_;
      }
      const std::string_view rest(cur_, static_cast<size_t>(end_ - cur_));
      if (const size_t length = text::Utf8SequenceLength(rest, 0); length > 0) {
        cur_ += length;
      } else {
        if (!flush()) return FailTooLong("string");
        if (out) *out += kReplacement;
        run = ++cur_;
      }
    }
  }
}

bool Reader::Enter() {
  if (++depth_ > kMaxNesting) {
    if (error_.ok()) error_ = Error("exceeded max depth");
    return false;
  }
  return true;
}

// Consumes the opening bracket; `has_item` tells whether anything but `close` follows.
bool Reader::BeginContainer(unsigned char close, bool& has_item) {
  ++cur_;
  if (!Enter()) return false;
  SkipSpace();
  has_item = !More() || Byte() != close;
  if (!has_item) {
    ++cur_;
    --depth_;
  }
  return true;  // what stands in place of an item is reported by the read that looks for it
}

// Consumes the "," before another item (`has_item` true) or the closing `close`.
bool Reader::NextItem(unsigned char close, const char* after, bool& has_item) {
  if (error_) return false;
  SkipSpace();
  if (!More()) return FailEof();
  if (Byte() == ',') {
    ++cur_;
    has_item = true;
    return true;
  }
  if (Byte() == close) {
    ++cur_;
    --depth_;
    has_item = false;
    return true;
  }
  return Fail(after);
}

bool Reader::BeginArray(bool& has_element) { return BeginContainer(']', has_element); }

bool Reader::NextElement(bool& has_element) {
  return NextItem(']', "after array element", has_element);
}

bool Reader::BeginObject(bool& has_member) { return BeginContainer('}', has_member); }

bool Reader::ReadKey(std::string* key, size_t limit) {
  if (error_) return false;
  SkipSpace();
  if (!More()) return FailEof();
  if (Byte() != '"') return Fail("looking for beginning of object key string");
  if (key) key->clear();
  if (!ReadString(key, limit)) return false;
  SkipSpace();
  if (!More()) return FailEof();
  if (Byte() != ':') return Fail("after object key");
  ++cur_;
  return true;
}

bool Reader::NextMember(bool& has_member) {
  return NextItem('}', "after object key:value pair", has_member);
}

bool Reader::SkipValue() {
  Kind kind = Kind::kNull;
  if (!PeekValue(kind)) return false;
  switch (kind) {
    case Kind::kString: return ReadString(nullptr);
    case Kind::kNumber: {
      // A skipped number keeps no digits: however long, it takes no memory.
      std::string_view literal;
      keep_digits_ = false;
      const bool ok = ReadNumber(literal);
      keep_digits_ = true;
      return ok;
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
        if (!SkipValue() || !NextElement(more)) return false;
      }
      return true;
    }
    case Kind::kObject: {
      bool more;
      if (!BeginObject(more)) return false;
      while (more) {
        if (!ReadKey(nullptr) || !SkipValue() || !NextMember(more)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace korval::json::json_detail
