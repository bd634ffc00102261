// The decoder for the update server's documents: one JSON value from the start of a byte
// stream into a list of texts, a Catalog, or a Map. The whole value is checked for syntax
// before anything is stored; whatever follows the value is ignored. Values of the wrong
// kind are skipped, and the first such mismatch is returned with everything decoded.
//
// Error texts:
// - "EOF": the body is empty or white space only.
// - "unexpected EOF": the body ends inside the value.
// - "invalid character 'c' <where>": a syntax error, e.g. "invalid character '<' looking
//   for beginning of value". A printable character shows as itself, a quote as '\'';
//   others are escaped: '\n', '\t', '\x01', '\u0085', '\ufeff', '\u2028', '\U000e0001',
//   and a byte that is not UTF-8 as '\xff'.
// - "exceeded max depth": arrays and objects nested more than 1000 deep.
// - "string longer than 4096 bytes", "number longer than 4096 bytes": a text or number
//   that the decoder would keep is longer than that (decoded); the decoding stops there,
//   as at a syntax error. Texts and numbers that are skipped have no such bound.
// - "out of memory": what the values decoded so far take does not fit in memory.
// - "cannot decode KIND into TARGET": a mismatch. KIND is the JSON kind found: string,
//   number, boolean, null, array or object; a number that does not fit is named with its
//   literal ("number 1.5"). TARGET is what was expected: "list of type string",
//   "element of type string", "list of type entry", "element of type entry",
//   "field NAME of type string", "field ts of type int64", "object of type map",
//   "value of type double".
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/byte_source.h"
#include "base/error.h"
#include "file/catalog.h"

namespace korval::json {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;

// Any JSON value; numbers are doubles. Decoded values are never changed afterwards, so
// copies share their arrays and objects.
struct JsonValue {
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>,
               std::shared_ptr<JsonObject>>
      value;
  // The value's ordinary text form, as a step line prints it: a text as itself, a number
  // in its shortest exact form ("1", "1.5", "1e+21"), "true"/"false", "<nil>" for null,
  // "[a b]" for arrays and "map[k:v]" for objects.
  std::string ToText() const;
};

// The JSON form of a catalog entry (file::File): the member name of each field. The
// decoder matches them; the publisher writes them.
namespace entry_key {
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kCore = "core";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kTs = "ts";
// What the file is: matched exactly, as no server of old sent them under any spelling.
inline constexpr std::string_view kSize = "size";
inline constexpr std::string_view kSha256 = "sha256";
}  // namespace entry_key

// Member name -> value, names compared exactly. A missing member is absent (find() == end()).
using Map = JsonObject;

// On a syntax error `out` is left untouched; otherwise it is replaced by what was decoded.
// Each decoder reads either a body held whole or a ByteSource; from a source it reads no
// further than the value needs, and memory follows what the result holds, never the
// length of the body. A source that fails makes its error the result wherever the body
// stops short of the value ("EOF" and "unexpected EOF" give way to it); `out` is then
// left untouched, as for a syntax error.

// An array of texts; null elements become "", the literal null an empty list.
Error DecodeStringList(std::string_view body, std::vector<std::string>& out);
Error DecodeStringList(ByteSource& body, std::vector<std::string>& out);
// An array of catalog entries. Member names match the entry's keys regardless of letter
// case (besides ASCII, U+017F folds to "s" and U+212A to "k"); "ts" must be an integer.
// A member that occurs again, under any spelling, sets the field anew, except that null
// or a value of the wrong kind (reported all the same) leaves what the field held.
// "size" (an integer of 0 or more) and "sha256" (64 lowercase hexadecimal digits) match
// their names exactly; a value of either that cannot be used is no error of the document
// but the entry's content_fault, which names the member ("the catalog's size 1.5 is not
// a number of bytes").
// `is_null` is set when the whole document is the literal null (no error; `out` empty).
Error DecodeCatalog(std::string_view body, file::Catalog& out, bool& is_null);
Error DecodeCatalog(ByteSource& body, file::Catalog& out, bool& is_null);
// An object of any members; the literal null gives an empty Map.
Error DecodeMap(std::string_view body, Map& out);
Error DecodeMap(ByteSource& body, Map& out);
// Any value.
Error DecodeValue(std::string_view body, JsonValue& out);
Error DecodeValue(ByteSource& body, JsonValue& out);

}  // namespace korval::json
