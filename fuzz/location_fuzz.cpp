// Feeds arbitrary request URLs and Location values (the input cut at its first NUL) to
// the redirect resolution and the URL reader. A URL the reader takes has a lower-case
// scheme, a host without control characters and a port of digits. A resolved Location
// is a URL with a host and without control characters or blanks, which the URL reader
// (the proxy choice of the next hop) takes as it is; resolved once more it is a fixed
// point, from itself as from the request URL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"
#include "fuzz_input.h"
#include "http/redirect.h"
#include "http/url.h"

namespace {

using korval::fuzz::HasControl;
using korval::fuzz::Require;
using korval::http::ResolveLocation;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = korval::fuzz::Parts(korval::fuzz::Text(data, size), 2);
  const std::string_view request_url = parts[0];
  const std::string_view location = parts[1];

  korval::http::Url url;
  if (korval::http::ParseUrl(request_url, url).ok()) {
    Require(!HasControl(url.host) && korval::text::LowerAscii(url.scheme) == url.scheme);
    Require(std::all_of(url.port.begin(), url.port.end(), korval::text::IsDigit));
  }

  const std::optional<std::string> resolved = ResolveLocation(request_url, location);
  if (!resolved) return 0;
  Require(!HasControl(*resolved) && resolved->find(' ') == std::string::npos);
  korval::http::Url next;
  Require(korval::http::ParseUrl(*resolved, next).ok());
  Require(next.has_authority && !next.scheme.empty() && !next.host.empty());
  // An empty reference keeps the request's path as it is, dot segments included (as RFC
  // 3986 resolves it), so only the next resolution is sure to be final.
  const std::optional<std::string> normal = ResolveLocation(*resolved, *resolved);
  Require(normal.has_value());
  Require(ResolveLocation(*normal, *normal) == normal);
  Require(ResolveLocation(request_url, *normal) == normal);
  return 0;
}
