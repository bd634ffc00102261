// The protocol rules every request of the program follows, over any transport: the
// redirect chain, the proxy chosen for every hop, and the `Method "URL": cause` texts.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/proxy.h"
#include "http/transport.h"

namespace korval::http {

// `Method "URL": cause`, as every transport failure reads.
Error TransportError(std::string_view method_word, std::string_view url, std::string_view cause);

// "Get" for "GET", "Head" for "HEAD": the method with a capital first letter.
std::string MethodWord(std::string_view method);

// The standard reason phrase of an HTTP status code, or "" when it has none.
std::string_view ReasonPhrase(int status);

// The URL a Location value leads to from `request_url` (a relative reference resolved
// as RFC 3986 says; blanks and bytes that cannot stand in a URL percent-encoded; no
// fragment); nullopt when it leads to no URL with a host.
std::optional<std::string> ResolveLocation(std::string_view request_url, std::string_view location);

// False when the Content-Length fields of an answer (a field may hold a list) do not all
// hold the same value.
bool SingleContentLength(const HeaderFields& headers);

struct ChainRequest {
  std::string method;  // "GET" or "HEAD"; it stays the same on every hop
  std::string url;
  HeaderFields headers;  // sent on every hop; the chain adds Referer
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds tls_limit{0};
  bool tcp_keepalive = false;
  // Refuse every request, redirects included, that is not HTTPS.
  bool https_only = false;
};

// The final answer of a chain.
struct ChainAnswer {
  std::unique_ptr<HopResponse> response;
  std::string url;   // the URL it came from, after redirects
  int requests = 0;  // requests sent, the final one included
};

// Sends the request and follows redirects: only 301, 302, 303, 307 and 308 with a
// Location are followed; a missing or empty Location makes a 301/302/303 an error and a
// 307/308 the answer itself; a chain holds at most 10 requests ("stopped after 10
// redirects"); a follow-up carries a Referer naming the previous URL, except from https
// to http; the proxy is chosen from `proxies` for every hop; an answer with differing
// Content-Length values is an error ("differing Content-Length values"), and so is one
// with a value that is no length (ContentLengthReadable: "Invalid Content-Length: value").
// Every error is complete: `Method "URL": cause`.
Error FollowRedirects(Transport& transport, const ChainRequest& request, ChainAnswer& out,
                      const ProxyConfig& proxies = ProxyConfig::FromEnvironment());

}  // namespace korval::http
