/*
 * Decides from the environment's proxy settings whether a request URL goes direct or through a
 * proxy. ChooseProxy parses the URL, picks the variable for its scheme, lets loopback hosts and
 * NO_PROXY matches go direct, and only then parses the proxy value into a route. NO_PROXY matching
 * works on lower-case text for names and on 16-byte addresses for IP entries, so both families
 * share one comparison. Messages show a proxy value only after RedactProxyValue has been applied
 * to it.
 */
#include "http/proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "http/url.h"
#include "platform/platform.h"

namespace korval::http {
namespace {

constexpr std::string_view kRedacted = "xxxxx";

constexpr auto Lower = [](std::string_view s) { return text::LowerAscii(s); };
constexpr auto Trim = text::TrimBlanks;

// ---- IP addresses, all held as 16 bytes (IPv4 as ::ffff:a.b.c.d) ----

using Ip = std::array<uint8_t, 16>;

std::optional<Ip> ParseIp(std::string_view s) {
  const std::optional<platform::IpAddress> address = platform::ParseIpAddress(s);
  if (!address) return std::nullopt;
  return address->bytes;
}

// The mapped form is ten zero bytes, then ff ff, then the four IPv4 bytes from index 12 on.
bool IsMappedV4(const Ip& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool IsLoopback(const Ip& ip) {
  if (IsMappedV4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool PrefixMatches(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // A prefix that ends inside a byte compares just its high bits: a remainder of 4 gives the
    // mask 0xf0. With 0 bits the loop never runs and everything matches.
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "a.b.c.d/n" or "v6/n"; matches when `ip` lies in the range.
bool CidrContains(std::string_view cidr, const Ip& ip) {
  const size_t slash = cidr.find('/');
  const std::string_view bits_text = cidr.substr(slash + 1);
  const std::optional<uint64_t> bits = text::DecimalNumber(bits_text);
  if (bits_text.size() > 3 || !bits) return false;
  const auto net = platform::ParseIpAddress(cidr.substr(0, slash));
  if (!net || *bits > (net->v4 ? 32u : 128u)) return false;
  return PrefixMatches(net->bytes, ip, static_cast<int>(*bits) + (net->v4 ? 96 : 0));
}

// A port given as digits, as a number (held at the largest int past that).
int PortNumber(std::string_view digits) {
  // Text that DecimalNumber refuses ends at the same largest int, so the result is never negative.
  return static_cast<int>(
      std::min<uint64_t>(text::DecimalNumber(digits).value_or(UINT64_MAX), INT32_MAX));
}

int DefaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "socks5") return 1080;
  return 80;
}

bool HostIsLoopback(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  const auto ip = ParseIp(host);
  return ip && IsLoopback(*ip);
}

// One NO_PROXY entry against a lower-case host.
bool EntryCovers(std::string_view entry, const std::string& host, int port) {
  // An entry with a slash is an address range and can cover only a host written as an address,
  // never a name.
  if (entry.find('/') != entry.npos) {
    const auto ip = ParseIp(host);
    return ip && CidrContains(entry, *ip);
  }
  std::string_view name = entry;
  std::string_view entry_port;
  if (!name.empty() && name.front() == '[') {  // [v6] or [v6]:port
    const size_t close = name.find(']');
    if (close == name.npos) return false;
    entry_port = name.substr(close + 1);
    if (!entry_port.empty() && entry_port.front() != ':') return false;
    name = name.substr(1, close - 1);
  } else if (const size_t colon = name.rfind(':');
             colon != name.npos && name.find(':') == colon) {  // one colon: host:port
    // The colon stays in entry_port so that a non-empty value means a port was given. A bare IPv6
    // address has several colons and is left whole.
    entry_port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!entry_port.empty()) {
    entry_port.remove_prefix(1);
    const std::optional<uint64_t> number = text::DecimalNumber(entry_port);
    if (!number || port < 0 || *number != static_cast<uint64_t>(port)) return false;
  }
  // Addresses are compared as bytes, so different spellings of one IPv6 address match. An address
  // entry never reaches the suffix rules below.
  if (const auto entry_ip = ParseIp(name)) {
    const auto ip = ParseIp(host);
    return ip && *ip == *entry_ip;
  }
  // "*.example.com" becomes ".example.com", which covers a.example.com but not example.com itself.
  if (name.substr(0, 2) == "*.") name.remove_prefix(1);
  if (name.empty()) return false;
  if (name.front() == '.') return host.size() > name.size() && host.ends_with(name);
  // A plain "example.com" covers itself and a.example.com; the dot test keeps it from covering
  // badexample.com.
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const Lookup& lookup) {
  auto pick = [&](const char* upper, const char* lower) {
    const char* v = lookup(upper);
    if (v == nullptr || *v == '\0') v = lookup(lower);
    // Copied at once, since a pointer from getenv can become invalid when the environment changes.
    return std::string(v ? v : "");
  };
  return {pick("HTTPS_PROXY", "https_proxy"), pick("HTTP_PROXY", "http_proxy"),
          pick("NO_PROXY", "no_proxy")};
}

ProxyConfig ProxyConfig::FromEnvironment() {
  return FromEnvironment([](const char* name) { return std::getenv(name); });
}

// Host and entries are both lowered, so letter case does not matter. The first entry that covers
// the host settles it, and "*" alone covers every host.
bool NoProxyCovers(std::string_view no_proxy, std::string_view host, int port) {
  const std::string lower_host = Lower(host);
  while (!no_proxy.empty()) {
    const size_t comma = no_proxy.find(',');
    const std::string entry = Lower(Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == no_proxy.npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && EntryCovers(entry, lower_host, port)) return true;
  }
  return false;
}

std::string RedactProxyValue(std::string_view value) {
  size_t start = value.find("://");
  start = start == value.npos ? 0 : start + 3;
  const size_t end = value.find_first_of("/?#", start);
  const std::string_view authority = value.substr(start, end - start);
  // The last "@" ends the user information, so a password that itself contains "@" is replaced
  // whole.
  const size_t at = authority.rfind('@');
  if (at == authority.npos) return std::string(value);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == authority.npos) return std::string(value);
  std::string out(value.substr(0, start + colon + 1));
  out += kRedacted;
  out += value.substr(start + at);
  return out;
}

std::string_view ProxySchemeName(ProxyScheme scheme) {
  switch (scheme) {
    case ProxyScheme::kHttp: return "http";
    case ProxyScheme::kHttps: return "https";
    case ProxyScheme::kSocks5: return "socks5";
  }
  return "http";
}

std::string ProxyRouteText(const ProxyRoute& route) {
  return fmt::format("{}://{}:{}", ProxySchemeName(route.scheme), UrlHost(route.host), route.port);
}

Error ChooseProxy(const ProxyConfig& config, std::string_view request_url,
                  std::optional<ProxyRoute>& out) {
  // Cleared first, so an early return without error means a direct connection.
  out.reset();
  Url request;
  if (ParseUrl(request_url, request) || !request.has_authority) return Error();
  const std::string* value = request.scheme == "https"  ? &config.https_proxy
                             : request.scheme == "http" ? &config.http_proxy
                                                        : nullptr;
  if (value == nullptr || value->empty()) return Error();
  // The default port is filled in so that a NO_PROXY entry such as "host:443" also covers an https
  // URL that names no port.
  const int port = request.port.empty() ? DefaultPort(request.scheme) : PortNumber(request.port);
  if (HostIsLoopback(request.host) || NoProxyCovers(config.no_proxy, request.host, port)) {
    return Error();
  }

  auto allowed = [](const Url& u) {
    return u.scheme == "http" || u.scheme == "https" || u.scheme == "socks5";
  };
  Url proxy;
  const Error first = ParseUrl(*value, proxy);
  if (first || !allowed(proxy)) {
    Url retry;
    const Error second = ParseUrl("http://" + *value, retry);
    if (second) {
      const std::string redacted = RedactProxyValue(*value);
      const std::string parsed = first ? redacted : "http://" + redacted;
      return Error(fmt::format("invalid proxy address {}: parse {}: {}", Quote(redacted),
                               Quote(parsed), first ? first.text() : second.text()));
    }
    proxy = std::move(retry);
  }
  ProxyRoute route;
  route.scheme = proxy.scheme == "https"    ? ProxyScheme::kHttps
                 : proxy.scheme == "socks5" ? ProxyScheme::kSocks5
                                            : ProxyScheme::kHttp;
  route.host = std::move(proxy.host);
  route.port = proxy.port.empty() ? DefaultPort(proxy.scheme) : PortNumber(proxy.port);
  if (proxy.user) route.credentials = ProxyCredentials{*proxy.user, proxy.password.value_or("")};
  out = std::move(route);
  return Error();
}

}  // namespace korval::http
