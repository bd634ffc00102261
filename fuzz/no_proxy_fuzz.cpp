// Feeds arbitrary NO_PROXY lists, hosts, ports and proxy values to the proxy selection.
// The input holds four parts cut at NUL bytes: two lists, a host and a proxy value (its
// first two bytes are also the port). A list covers a host exactly when one of its
// entries does, in any letter case, and "*" covers every host; a proxy value that is no
// URL gives the error that says so.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"
#include "fuzz_input.h"
#include "http/proxy.h"

using korval::fuzz::Require;
using korval::fuzz::UpperAscii;
using korval::http::NoProxyCovers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = korval::fuzz::Parts(korval::fuzz::Text(data, size), 4);
  const std::string a(parts[0]);
  const std::string b(parts[1]);
  const std::string_view host = parts[2];
  const std::string_view proxy = parts[3];
  const int port = proxy.size() >= 2 ? static_cast<unsigned char>(proxy[0]) << 8 |
                                           static_cast<unsigned char>(proxy[1])
                                     : 443;

  const bool by_a = NoProxyCovers(a, host, port);
  const bool by_b = NoProxyCovers(b, host, port);
  Require(NoProxyCovers(a + "," + b, host, port) == (by_a || by_b));
  Require(NoProxyCovers(b + "," + a, host, port) == (by_a || by_b));
  Require(NoProxyCovers(UpperAscii(a), UpperAscii(host), port) == by_a);
  Require(NoProxyCovers(korval::text::LowerAscii(a), host, port) == by_a);
  Require(NoProxyCovers(a + ", * ", host, port));

  const korval::http::ProxyConfig config{std::string(proxy), std::string(proxy), a};
  for (const char* scheme : {"https://", "http://"}) {
    std::optional<korval::http::ProxyRoute> route;
    const korval::Error err = korval::http::ChooseProxy(config, scheme + std::string(host), route);
    if (err) Require(err.text().starts_with("invalid proxy address ") && !route);
  }
  return 0;
}
