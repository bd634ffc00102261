// HeaderFields, shared by every transport. (A stand-in until the shared transport code
// that holds it is merged: the Windows transport and its test need it now.)
#include "client/transport.h"
#include <utility>
namespace korval::client {
static bool Eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
void HeaderFields::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
std::optional<std::string_view> HeaderFields::Find(std::string_view name) const {
  for (const auto& [field, value] : fields_) if (Eq(field, name)) return std::string_view(value);
  return std::nullopt;
}
}
