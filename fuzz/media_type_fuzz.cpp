// Feeds arbitrary Content-Disposition values and URL paths (the input cut at its first
// NUL) to the media-type parser and the file-name derivation. A parsed value has its
// type and parameter names in lower case; a derived name is one path element that
// cannot leave its directory; a "filename" parameter that already is such an element is
// the name itself, and a parsed value without one gives no name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"
#include "fuzz_input.h"
#include "http/content_disposition.h"

namespace {

using korval::fuzz::HasControl;
using korval::fuzz::Require;

bool IsLower(std::string_view text) { return korval::text::LowerAscii(text) == text; }

bool IsPlainElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = korval::fuzz::Parts(korval::fuzz::Text(data, size), 2);
  const std::string_view disposition = parts[0];
  const std::string_view url_path = parts[1];

  const std::optional<korval::http::MediaType> parsed = korval::http::ParseMediaType(disposition);
  if (parsed) {
    Require(!parsed->type.empty() && IsLower(parsed->type));
    Require(std::all_of(parsed->params.begin(), parsed->params.end(),
                        [](const auto& param) { return IsLower(param.first); }));
  }

  std::string name = "untouched";
  const korval::Error err = korval::http::DeriveFileName(disposition, url_path, name);
  if (err.ok()) Require(IsPlainElement(name));
  if (parsed) {
    const auto filename = parsed->params.find("filename");
    if (filename == parsed->params.end()) {
      Require(bool(err));
    } else if (IsPlainElement(filename->second) && !HasControl(filename->second)) {
      Require(err.ok() && name == filename->second);
    }
  }

  // Without a Content-Disposition the name comes from the URL path alone.
  std::string from_path;
  if (korval::http::DeriveFileName(std::nullopt, url_path, from_path).ok()) {
    Require(IsPlainElement(from_path));
  }
  return 0;
}
