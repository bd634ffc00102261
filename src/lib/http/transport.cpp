#include "http/transport.h"

#include <utility>

#include "base/text.h"

namespace korval::http {

void HeaderFields::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> HeaderFields::Find(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (text::EqualsIgnoringCase(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace korval::http
