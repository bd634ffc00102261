// Feeds arbitrary bytes to every document decoder. Beyond not crashing: all decoders
// agree on syntax errors (unless one met the bound on the values it keeps), a syntax
// error leaves the result untouched, every decoded text is valid UTF-8, and the body read
// in pieces (sizes taken from its first byte) decodes as it does whole.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace {

using korval::Error;
using korval::json::JsonValue;
using namespace korval::json;

// Decodes code points one by one (independently of the decoder's own check).
bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : c >> 5 == 0x6 ? 2 : c >> 4 == 0xE ? 3 : c >> 3 == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next >> 6 != 0x2) return false;
      cp = cp << 6 | (next & 0x3F);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool ValidTexts(const JsonValue& value) {
  if (auto* text = std::get_if<std::string>(&value.value)) return ValidUtf8(*text);
  if (auto* array = std::get_if<std::shared_ptr<korval::json::JsonArray>>(&value.value)) {
    for (const JsonValue& element : **array) {
      if (!ValidTexts(element)) return false;
    }
  }
  if (auto* object = std::get_if<std::shared_ptr<korval::json::JsonObject>>(&value.value)) {
    for (const auto& [name, member] : **object) {
      if (!ValidUtf8(name) || !ValidTexts(member)) return false;
    }
  }
  return true;
}

// A kept text or number past the decoders' bound: it ends the decoding as a syntax error does.
bool IsBound(const Error& err) {
  return err && std::string_view(err.text()).ends_with(" longer than 4096 bytes");
}

bool IsSyntaxError(const Error& err) {
  return err && !std::string_view(err.text()).starts_with("cannot decode");
}

void Require(bool condition) {
  if (!condition) std::abort();
}

// Hands out the body in pieces of 1 to 8 bytes, cycling through sizes set by `pattern`.
class PieceSource : public korval::ByteSource {
 public:
  PieceSource(std::string_view body, unsigned pattern) : body_(body), pattern_(pattern) {}
  ReadResult Read(char* buffer, size_t capacity) override {
    ReadResult result;
    if (pos_ == body_.size()) return result;
    const size_t piece = 1 + ((pattern_ >> (3 * (reads_++ % 8))) & 7);
    result.kind = ReadKind::kData;
    result.size = body_.copy(buffer, std::min(capacity, piece), pos_);
    pos_ += result.size;
    return result;
  }

 private:
  std::string_view body_;
  unsigned pattern_;
  size_t pos_ = 0, reads_ = 0;
};

std::string CatalogText(const korval::file::Catalog& catalog) {
  std::string text;
  for (const korval::file::File& e : catalog) {
    text += e.id + '\0' + e.path + '\0' + e.name + '\0' + e.core + '\0' + e.version + '\0' +
            std::to_string(e.timestamp) + '\n';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  JsonValue value;
  value.value = "untouched";
  Error value_err = DecodeValue(body, value);
  Require(ValidTexts(value));
  (void)value.ToText();
  if (IsSyntaxError(value_err)) Require(value.ToText() == "untouched");

  std::vector<std::string> list = {"untouched"};
  Error list_err = DecodeStringList(body, list);
  for (const std::string& text : list) Require(ValidUtf8(text));

  korval::file::Catalog catalog({korval::file::File{.id = "untouched"}});
  bool is_null = false;
  Error catalog_err = DecodeCatalog(body, catalog, is_null);
  for (const korval::file::File& entry : catalog) {
    Require(ValidUtf8(entry.id) && ValidUtf8(entry.path) && ValidUtf8(entry.name) &&
            ValidUtf8(entry.core) && ValidUtf8(entry.version));
  }

  // The same body in pieces.
  const unsigned pattern = size > 0 ? data[0] * 0x01010101u : 0;
  JsonValue streamed_value;
  streamed_value.value = "untouched";
  PieceSource value_pieces(body, pattern);
  Require(DecodeValue(value_pieces, streamed_value).text() == value_err.text());
  Require(streamed_value.ToText() == value.ToText());
  korval::file::Catalog streamed_catalog({korval::file::File{.id = "untouched"}});
  bool streamed_null = false;
  PieceSource catalog_pieces(body, pattern);
  Require(DecodeCatalog(catalog_pieces, streamed_catalog, streamed_null).text() ==
          catalog_err.text());
  Require(streamed_null == is_null && CatalogText(streamed_catalog) == CatalogText(catalog));

  korval::json::Map map = {{"untouched", JsonValue{}}};
  Error map_err = DecodeMap(body, map);
  (void)JsonValue{std::make_shared<korval::json::JsonObject>(map)}.ToText();

  // Error texts show every character they quote: valid UTF-8, no control characters.
  for (const Error* err : {&value_err, &list_err, &catalog_err, &map_err}) {
    Require(ValidUtf8(err->text()));
    for (char c : err->text()) Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }

  // The same syntax for every decoder, unless one met the bound of a value it keeps (the
  // others may skip that value), and nothing stored on a syntax error or a bound.
  const std::array<const Error*, 3> others = {&list_err, &catalog_err, &map_err};
  const bool bound_met =
      IsBound(value_err) || IsBound(list_err) || IsBound(catalog_err) || IsBound(map_err);
  for (const Error* err : others) {
    if (bound_met) break;
    Require(IsSyntaxError(*err) == IsSyntaxError(value_err));
    if (IsSyntaxError(value_err)) Require(err->text() == value_err.text());
  }
  if (IsSyntaxError(list_err)) Require(list.size() == 1 && list[0] == "untouched");
  if (IsSyntaxError(catalog_err)) Require(catalog.size() == 1 && catalog[0].id == "untouched");
  if (IsSyntaxError(map_err)) Require(map.size() == 1 && map.count("untouched") == 1);
  return 0;
}
