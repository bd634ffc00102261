// Proxy selection from the environment, as pure functions: which proxy (if any) a
// request URL goes through.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korval::http {

// The proxy variables as read from the environment: for each, the upper-case name wins
// when it is set and non-empty, else the lower-case one.
struct ProxyConfig {
  std::string https_proxy;  // HTTPS_PROXY / https_proxy: for https URLs only
  std::string http_proxy;   // HTTP_PROXY / http_proxy: for http URLs only
  std::string no_proxy;     // NO_PROXY / no_proxy

  using Lookup = std::function<const char*(const char*)>;
  static ProxyConfig FromEnvironment(const Lookup& lookup);
  static ProxyConfig FromEnvironment();  // the process environment
};

// The proxy a request goes through, in this program's own terms; each transport spells
// it as its library wants it. The credentials travel apart from anything that may be
// printed.
enum class ProxyScheme { kHttp, kHttps, kSocks5 };

struct ProxyCredentials {
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; "" when the value named a user only
};

struct ProxyRoute {
  ProxyScheme scheme = ProxyScheme::kHttp;
  std::string host;  // a name or an address; an IPv6 address without brackets
  int port = 0;      // as given, else the scheme's default (80, 443, 1080)
  std::optional<ProxyCredentials> credentials;
};

// "http", "https" or "socks5".
std::string_view ProxySchemeName(ProxyScheme scheme);

// scheme://host:port, without the credentials: the route as a message names it.
std::string ProxyRouteText(const ProxyRoute& route);

// Chooses the proxy for `request_url` (http or https): nullopt for a direct connection.
// Loopback hosts ("localhost", 127.0.0.0/8, ::1) and hosts NO_PROXY covers go direct. A
// proxy value that is no URL with scheme http, https or socks5 is read again with
// "http://" in front; when that fails too, the error is the cause "invalid proxy address
// %q: %v", password shown as "xxxxx".
Error ChooseProxy(const ProxyConfig& config, std::string_view request_url,
                  std::optional<ProxyRoute>& out);

// Whether NO_PROXY sends this host (and port) direct; exposed for tests.
bool NoProxyCovers(std::string_view no_proxy, std::string_view host, int port);

// `value` with the password of its user information replaced by "xxxxx".
std::string RedactProxyValue(std::string_view value);

}  // namespace korval::http
