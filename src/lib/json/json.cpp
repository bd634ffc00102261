#include "json/json.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "base/text.h"
#include "json/json_reader.h"

namespace korval::json {
namespace {

using json_detail::Kind;
using json_detail::KindName;
using json_detail::Reader;

// True when the number of a (syntactically valid) literal is 1 or more in magnitude,
// judged from its first significant digit and its exponent.
bool MagnitudeAtLeastOne(std::string_view literal) {
  size_t i = literal[0] == '-' ? 1 : 0;
  int64_t exponent = 0;
  if (size_t e = literal.find_first_of("eE"); e != std::string_view::npos) {
    bool negative = literal[e + 1] == '-';
    for (size_t j = e + 1; j < literal.size(); ++j) {
      if (literal[j] >= '0' && literal[j] <= '9' && exponent < 1'000'000'000) {
        exponent = exponent * 10 + (literal[j] - '0');
      }
    }
    if (negative) exponent = -exponent;
    literal = literal.substr(0, e);
  }
  // Decimal exponent of the first significant digit: its place left of the point.
  size_t point = literal.find('.');
  auto place = static_cast<int64_t>((point == std::string_view::npos ? literal.size() : point) - i);
  for (; i < literal.size(); ++i) {
    if (literal[i] == '.') continue;
    --place;
    if (literal[i] != '0') return place + exponent >= 0;
  }
  return false;  // zero
}

// The double a literal stands for (correctly rounded); false when it is too large for one.
bool ToDouble(std::string_view literal, double& value) {
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc()) return true;
  if (MagnitudeAtLeastOne(literal)) return false;
  value = literal[0] == '-' ? -0.0 : 0.0;  // too small: rounds to zero
  return true;
}

// "ts" takes integers only: no fraction, no exponent, within the signed 64-bit range.
bool ToInt64(std::string_view literal, int64_t& value) {
  if (literal.find_first_of(".eE") != std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  return ec == std::errc() && end == literal.data() + literal.size();
}

// At most 64 bytes of a value that a fault text shows, cut with "...".
std::string Shown(std::string_view value) {
  constexpr size_t kShown = 64;
  return value.size() <= kShown ? std::string(value) : std::string(value.substr(0, kShown)) + "...";
}

// "a string", "an array".
std::string KindWithArticle(Kind kind) {
  const std::string_view name = KindName(kind);
  return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + std::string(name);
}

// The catalog entry's JSON keys, in the order of the fields of file::File.
enum Field { kId, kPath, kName, kCore, kVersion, kTs, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kEntryKeys = {
    entry_key::kId,   entry_key::kPath,    entry_key::kName,
    entry_key::kCore, entry_key::kVersion, entry_key::kTs};

// What a mismatch text names as expected: "list", "element", ..., or a field and its key.
struct Target {
  Target(const char* what_text) : what(what_text) {}
  Target(std::string_view what_text, std::string_view key_text) : what(what_text), key(key_text) {}
  std::string_view what;
  std::string_view key;
};

Target FieldTarget(int field) { return Target("field", kEntryKeys[field]); }

// Whether `name` is `key` (lowercase ASCII) regardless of letter case. Besides ASCII,
// two characters fold onto ASCII letters: U+017F (long s) and U+212A (Kelvin sign).
bool EqualFold(std::string_view name, std::string_view key) {
  size_t i = 0;
  for (char k : key) {
    if (i >= name.size()) return false;
    if (text::LowerAscii(name[i]) == k) {
      ++i;
    } else if (k == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (k == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

// The field a member name selects, or -1. Every spelling of a key selects the same field,
// so whichever member comes later wins.
int MatchField(std::string_view name) {
  for (int field = 0; field < kFieldCount; ++field) {
    if (name == kEntryKeys[field]) return field;
  }
  for (int field = 0; field < kFieldCount; ++field) {
    if (EqualFold(name, kEntryKeys[field])) return field;
  }
  return -1;
}

std::string* TextField(file::File& entry, int field) {
  switch (field) {
    case kId: return &entry.id;
    case kPath: return &entry.path;
    case kName: return &entry.name;
    case kCore: return &entry.core;
    case kVersion: return &entry.version;
    default: return nullptr;
  }
}

// One decoding run: the reader, and the first value of the wrong kind met so far.
class Decoder {
 public:
  explicit Decoder(std::string_view body) : reader_(body) {}
  explicit Decoder(ByteSource& body) : reader_(body) {}

  Reader& reader() { return reader_; }
  // The syntax error if any, else the first mismatch.
  Error Result() const { return reader_.error() ? reader_.error() : mismatch_; }
  bool SyntaxOk() const { return reader_.error().ok(); }

  void NoteMismatch(std::string_view found, Target target, std::string_view type) {
    if (mismatch_) return;
    mismatch_ =
        target.key.empty()
            ? Error(fmt::format("cannot decode {} into {} of type {}", found, target.what, type))
            : Error(fmt::format("cannot decode {} into {} {} of type {}", found, target.what,
                                target.key, type));
  }

  // Skips a value of the wrong kind, noting the mismatch.
  bool SkipMismatch(Kind found, Target target, std::string_view type) {
    NoteMismatch(KindName(found), target, type);
    return reader_.SkipValue();
  }

  // A text into `out`. Null, or a value of the wrong kind, leaves `out` as it was: the
  // empty text of a fresh element or field, or what an earlier member of the same name
  // put there.
  bool ReadText(std::string& out, Target target) {
    Kind kind = Kind::kNull;
    if (!reader_.PeekValue(kind)) return false;
    if (kind == Kind::kString) {
      out.clear();
      return reader_.ReadString(&out);
    }
    if (kind == Kind::kNull) return reader_.ReadNull();
    return SkipMismatch(kind, target, "string");
  }

  // An integer into `out`; like a text, anything else leaves `out` as it was.
  bool ReadTimestamp(int64_t& out) {
    Kind kind = Kind::kNull;
    if (!reader_.PeekValue(kind)) return false;
    if (kind == Kind::kNull) return reader_.ReadNull();
    if (kind != Kind::kNumber) return SkipMismatch(kind, FieldTarget(kTs), "int64");
    std::string_view literal;
    if (!reader_.ReadNumber(literal)) return false;
    if (int64_t value = 0; ToInt64(literal, value)) {
      out = value;
    } else {
      NoteMismatch(fmt::format("number {}", literal), FieldTarget(kTs), "int64");
    }
    return true;
  }

  // "size" and "sha256": a value that cannot be used is no mismatch of the document but a
  // fault of its entry alone. Null, as for the other members, leaves what was there.
  bool ReadContentSize(std::optional<int64_t>& out, std::string& fault) {
    Kind kind = Kind::kNull;
    if (!reader_.PeekValue(kind)) return false;
    if (kind == Kind::kNull) return reader_.ReadNull();
    std::string_view literal;
    int64_t value = 0;
    if (kind != Kind::kNumber) {
      if (!reader_.SkipValue()) return false;
      fault = "the catalog's size is not a number of bytes but " + KindWithArticle(kind);
    } else if (!reader_.ReadNumber(literal)) {
      return false;
    } else if (ToInt64(literal, value) && value >= 0) {
      out = value;
      fault.clear();
    } else {
      fault = fmt::format("the catalog's size {} is not a number of bytes", Shown(literal));
    }
    return true;
  }

  bool ReadContentDigest(std::optional<digest::Sha256Digest>& out, std::string& fault) {
    Kind kind = Kind::kNull;
    if (!reader_.PeekValue(kind)) return false;
    if (kind == Kind::kNull) return reader_.ReadNull();
    if (kind != Kind::kString) {
      if (!reader_.SkipValue()) return false;
      fault = "the catalog's sha256 is not 64 lowercase hexadecimal digits but " +
              KindWithArticle(kind);
      return true;
    }
    text_.clear();  // the reader appends
    if (!reader_.ReadString(&text_)) return false;
    if (std::optional<digest::Sha256Digest> digest = digest::ParseSha256Hex(text_)) {
      out = *digest;
      fault.clear();
    } else {
      fault = fmt::format("the catalog's sha256 {} is not 64 lowercase hexadecimal digits",
                          Quote(Shown(text_)));
    }
    return true;
  }

  // Fills a cleared entry.
  bool ReadEntry(file::File& entry) {
    std::string size_fault, digest_fault;
    const bool read = ReadMembers(entry, size_fault, digest_fault);
    entry.content_fault = size_fault.empty() || digest_fault.empty()
                              ? size_fault + digest_fault
                              : size_fault + "; " + digest_fault;
    return read;
  }

  bool ReadMembers(file::File& entry, std::string& size_fault, std::string& digest_fault) {
    bool more;
    if (!reader_.BeginObject(more)) return false;
    while (more) {
      // No spelling of a key is longer than 32 bytes: a longer name matches none, and
      // only its beginning is kept.
      if (!reader_.ReadKey(&key_, 32)) return false;
      const int field = MatchField(key_);
      bool ok;
      if (key_ == entry_key::kSize) {
        ok = ReadContentSize(entry.size, size_fault);
      } else if (key_ == entry_key::kSha256) {
        ok = ReadContentDigest(entry.sha256, digest_fault);
      } else if (field < 0) {
        ok = reader_.SkipValue();
      } else if (field == kTs) {
        ok = ReadTimestamp(entry.timestamp);
      } else {
        ok = ReadText(*TextField(entry, field), FieldTarget(field));
      }
      if (!ok || !reader_.NextMember(more)) return false;
    }
    return true;
  }

  bool ReadValue(JsonValue& out) {
    out.value = nullptr;
    Kind kind = Kind::kNull;
    if (!reader_.PeekValue(kind)) return false;
    switch (kind) {
      case Kind::kString: {
        std::string text;
        if (!reader_.ReadString(&text)) return false;
        out.value = std::move(text);
        return true;
      }
      case Kind::kNumber: {
        std::string_view literal;
        double number;
        if (!reader_.ReadNumber(literal)) return false;
        if (ToDouble(literal, number)) {
          out.value = number;
        } else {
          NoteMismatch(fmt::format("number {}", literal), "value", "double");
        }
        return true;
      }
      case Kind::kBool: {
        bool flag;
        if (!reader_.ReadBool(flag)) return false;
        out.value = flag;
        return true;
      }
      case Kind::kNull: return reader_.ReadNull();
      case Kind::kArray: {
        auto array = std::make_shared<JsonArray>();
        bool more;
        if (!reader_.BeginArray(more)) return false;
        while (more) {
          if (!ReadValue(array->emplace_back()) || !reader_.NextElement(more)) return false;
        }
        out.value = std::move(array);
        return true;
      }
      case Kind::kObject: {
        auto object = std::make_shared<JsonObject>();
        if (!ReadMembers(*object)) return false;
        out.value = std::move(object);
        return true;
      }
    }
    return false;
  }

  bool ReadMembers(JsonObject& object) {
    bool more;
    if (!reader_.BeginObject(more)) return false;
    while (more) {
      std::string key;
      if (!reader_.ReadKey(&key) || !ReadValue(object[std::move(key)]) ||
          !reader_.NextMember(more)) {
        return false;
      }
    }
    return true;
  }

 private:
  Reader reader_;
  Error mismatch_;
  std::string key_;   // reused for every member name of the catalog entries
  std::string text_;  // a text read for a check, reused
};

void AppendNumber(std::string& out, double number) {
  // Shortest round-trip digits, laid out in plain decimal notation unless the exponent
  // is below -4 or 21 and above.
  char buffer[32];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  if (text[0] == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string_view exponent_text = text.substr(e + 1);  // "+21", "-05"
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  if (exponent < -4 || exponent >= 21) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  } else if (exponent < 0) {
    out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
  } else {
    size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out.append(digits).append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole).append(".").append(digits, whole);
    }
  }
}

void AppendText(std::string& out, const JsonValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) { out += "<nil>"; }
    void operator()(bool flag) { out += flag ? "true" : "false"; }
    void operator()(double number) { AppendNumber(out, number); }
    void operator()(const std::string& text) { out += text; }
    void operator()(const std::shared_ptr<JsonArray>& array) {
      out += '[';
      for (size_t i = 0; i < array->size(); ++i) {
        if (i > 0) out += ' ';
        AppendText(out, (*array)[i]);
      }
      out += ']';
    }
    void operator()(const std::shared_ptr<JsonObject>& object) {
      out += "map[";
      bool first = true;
      for (const auto& [name, member] : *object) {
        if (!first) out += ' ';
        first = false;
        out.append(name).append(":");
        AppendText(out, member);
      }
      out += ']';
    }
  };
  std::visit(Visitor{out}, value.value);
}

template <typename Body>
Error DecodeStringListFrom(Body& body, std::vector<std::string>& out) {
  Decoder decoder(body);
  Reader& reader = decoder.reader();
  Kind kind = Kind::kNull;
  if (!reader.Start(kind)) return reader.error();
  std::vector<std::string> list;
  if (kind == Kind::kArray) {
    bool more;
    if (reader.BeginArray(more)) {
      while (more && decoder.ReadText(list.emplace_back(), "element") && reader.NextElement(more)) {
      }
    }
  } else if (kind == Kind::kNull) {
    reader.ReadNull();
  } else {
    decoder.SkipMismatch(kind, "list", "string");
  }
  if (decoder.SyntaxOk()) out = std::move(list);
  return decoder.Result();
}

template <typename Body>
Error DecodeCatalogFrom(Body& body, file::Catalog& out, bool& is_null) {
  is_null = false;
  Decoder decoder(body);
  Reader& reader = decoder.reader();
  Kind kind = Kind::kNull;
  if (!reader.Start(kind)) return reader.error();
  // Entries go straight into the catalog's compact storage; one entry is the scratch
  // space of them all, so its texts keep their capacity from entry to entry.
  file::Catalog catalog;
  if (kind == Kind::kArray) {
    file::File entry;
    bool more;
    if (reader.BeginArray(more)) {
      while (more) {
        entry.id.clear();
        entry.path.clear();
        entry.name.clear();
        entry.core.clear();
        entry.version.clear();
        entry.timestamp = 0;
        entry.size.reset();
        entry.sha256.reset();
        entry.content_fault.clear();
        bool ok;
        if (!reader.PeekValue(kind)) break;
        if (kind == Kind::kObject) {
          ok = decoder.ReadEntry(entry);
        } else if (kind == Kind::kNull) {
          ok = reader.ReadNull();
        } else {
          ok = decoder.SkipMismatch(kind, "element", "entry");
        }
        if (!ok) break;
        catalog.Append(entry);
        if (!reader.NextElement(more)) break;
      }
    }
  } else if (kind == Kind::kNull) {
    is_null = reader.ReadNull();
  } else {
    decoder.SkipMismatch(kind, "list", "entry");
  }
  if (decoder.SyntaxOk()) out = std::move(catalog);
  return decoder.Result();
}

template <typename Body>
Error DecodeMapFrom(Body& body, Map& out) {
  Decoder decoder(body);
  Reader& reader = decoder.reader();
  Kind kind = Kind::kNull;
  if (!reader.Start(kind)) return reader.error();
  Map map;
  if (kind == Kind::kObject) {
    decoder.ReadMembers(map);
  } else if (kind == Kind::kNull) {
    reader.ReadNull();
  } else {
    decoder.SkipMismatch(kind, "object", "map");
  }
  if (decoder.SyntaxOk()) out = std::move(map);
  return decoder.Result();
}

template <typename Body>
Error DecodeValueFrom(Body& body, JsonValue& out) {
  Decoder decoder(body);
  Kind kind = Kind::kNull;
  if (!decoder.reader().Start(kind)) return decoder.reader().error();
  JsonValue value;
  decoder.ReadValue(value);
  if (decoder.SyntaxOk()) out = std::move(value);
  return decoder.Result();
}

// Runs one decoding. However bounded a document's length, what its values take may not
// fit in the memory at hand (a million empty entries take more than their text): a
// failed allocation ends the decoding with an error, the result untouched, never with
// an abort.
template <typename Decode>
Error WithinMemory(Decode decode) {
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

}  // namespace

std::string JsonValue::ToText() const {
  std::string out;
  AppendText(out, *this);
  return out;
}

Error DecodeStringList(std::string_view body, std::vector<std::string>& out) {
  return WithinMemory([&] { return DecodeStringListFrom(body, out); });
}
Error DecodeStringList(ByteSource& body, std::vector<std::string>& out) {
  return WithinMemory([&] { return DecodeStringListFrom(body, out); });
}

Error DecodeCatalog(std::string_view body, file::Catalog& out, bool& is_null) {
  return WithinMemory([&] { return DecodeCatalogFrom(body, out, is_null); });
}
Error DecodeCatalog(ByteSource& body, file::Catalog& out, bool& is_null) {
  return WithinMemory([&] { return DecodeCatalogFrom(body, out, is_null); });
}

Error DecodeMap(std::string_view body, Map& out) {
  return WithinMemory([&] { return DecodeMapFrom(body, out); });
}
Error DecodeMap(ByteSource& body, Map& out) {
  return WithinMemory([&] { return DecodeMapFrom(body, out); });
}

Error DecodeValue(std::string_view body, JsonValue& out) {
  return WithinMemory([&] { return DecodeValueFrom(body, out); });
}
Error DecodeValue(ByteSource& body, JsonValue& out) {
  return WithinMemory([&] { return DecodeValueFrom(body, out); });
}

}  // namespace korval::json
