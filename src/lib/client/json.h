// The decoder for the update server's documents: one JSON value from the start of a byte
// stream into a list of texts, a Catalog, or a Map. The whole value is checked for syntax
// before anything is stored; whatever follows the value is ignored. Values of the wrong
// kind are skipped, and the first such mismatch is returned with everything decoded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "file/catalog.h"

namespace korval::client {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;

// Any JSON value; numbers are doubles.
struct JsonValue {
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>,
               std::shared_ptr<JsonObject>>
      value;
  // The value's ordinary text form, as a step line prints it.
  std::string ToText() const;
};

// Member name -> value, names compared exactly. A missing member is absent (find() == end()).
using Map = JsonObject;

Error DecodeStringList(std::string_view body, std::vector<std::string>& out);
// `is_null` is set when the whole document is the literal null.
Error DecodeCatalog(std::string_view body, file::Catalog& out, bool& is_null);
Error DecodeMap(std::string_view body, Map& out);

}  // namespace korval::client
