/*
 * Sends a request hop by hop until an answer arrives that is not a redirect to follow, and wraps
 * failures in a message with the method and URL. Each round of FollowRedirects chooses a proxy for
 * the current URL, sends, checks the length headers, and then either hands over the response or
 * has ResolveLocation work out the next URL. A resolved URL must also pass ParseUrl, because the
 * next round's proxy choice depends on it. ReasonPhrase is a separate lookup table for status
 * codes.
 */
#include "http/redirect.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "http/url.h"

namespace korval::http {
namespace {

// Counts requests, the first included: nine redirects are followed, and a tenth is the error.
constexpr int kMaxRequests = 10;
constexpr size_t kDrainLimit = 65536;  // of a redirect's body, to keep its connection
// libcurl's own words for the lengths it refuses itself ("abc", "-5"): every length that
// cannot be read, too large ones included, reads alike on every backend.
constexpr const char* kInvalidContentLength = "Invalid Content-Length: value";

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // Segments move from `in` to `out` one at a time. For "/a/b/../c", `out` grows to "/a/b", the
  // ".." cuts it back to "/a", and "/c" is appended to give "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // Two characters in both cases: "/./x" keeps its second slash and becomes "/x".
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment together with its slash. At the root there is nothing to drop, so
      // "/../x" ends as "/x".
      const size_t slash = out.rfind('/');
      out.erase(slash == out.npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading slash stays with its segment.
      const size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in = next == in.npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// Blanks, controls-free high bytes and the characters a URL never holds as they are.
std::string Escape(std::string_view s) {
  // "%" passes unchanged, so text that is already escaped is not escaped twice. "a b" becomes
  // "a%20b", and a UTF-8 character is escaped byte by byte.
  std::string out;
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// A host, and a port (when any) of at most 65535.
bool ValidAuthority(std::string_view authority) {
  AuthorityParts parts;
  if (SplitAuthority(authority, parts) || parts.host.empty()) return false;
  if (!parts.port) return true;
  // A colon with nothing after it is accepted and names no port.
  if (parts.port->empty()) return true;
  // Five digits at most, so that leading zeros cannot make a longer port pass.
  const std::optional<uint64_t> port = text::DecimalNumber(*parts.port);
  return parts.port->size() <= 5 && port && *port <= 65535;
}

bool IsHttpsUrl(std::string_view url) { return text::StartsWithIgnoringCase(url, "https:"); }
bool IsHttpUrl(std::string_view url) { return text::StartsWithIgnoringCase(url, "http:"); }

}  // namespace

Error TransportError(std::string_view method_word, std::string_view url, std::string_view cause) {
  return Error(fmt::format("{} {}: {}", method_word, Quote(url), cause));
}

std::string MethodWord(std::string_view method) {
  std::string word = text::LowerAscii(method);
  // "GET" becomes "Get". The arithmetic relies on the method starting with a letter.
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

// Reference resolution after RFC 3986, 5.2: whatever the Location leaves out is taken from the
// request URL, starting with the scheme. The result is an absolute URL with an authority and a
// non-empty path, or nullopt.
std::optional<std::string> ResolveLocation(std::string_view request_url,
                                           std::string_view location) {
  // Control characters are refused, not escaped, and before any trimming, so even a tab at the
  // edge of the value fails.
  for (char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
  }
  const UrlParts base = SplitUrl(request_url);
  const UrlParts ref = SplitUrl(text::TrimBlanks(location));
  UrlParts target;
  // A reference with its own scheme takes nothing from the base; only its dot segments are
  // resolved.
  if (ref.scheme) {
    target = ref;
    target.path = RemoveDotSegments(ref.path);
  } else {
    target.scheme = base.scheme;
    // "//other.example/x" keeps just the scheme of the request URL.
    if (ref.authority) {
      target.authority = ref.authority;
      target.path = RemoveDotSegments(ref.path);
      target.query = ref.query;
    } else {
      target.authority = base.authority;
      if (ref.path.empty()) {
        target.path = base.path;
        // "?b=2" keeps the base path and replaces the query; without a query of its own the
        // reference keeps the base's.
        target.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.front() == '/') {
          target.path = RemoveDotSegments(ref.path);
        } else {
          // Merge (5.2.3): the base path up to its last "/", then the reference.
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + ref.path;
          } else {
            const size_t slash = base.path.rfind('/');
            // The base "/a/b" with the reference "c" gives "/a/c": the last base segment is
            // replaced, not extended.
            merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path;
          }
          target.path = RemoveDotSegments(merged);
        }
        target.query = ref.query;
      }
    }
  }
  // This refuses targets that have no host to connect to, such as "mailto:x".
  if (!target.scheme || !target.authority || !ValidAuthority(*target.authority))
    return std::nullopt;
  std::string out = *target.scheme + "://" + Escape(*target.authority);
  out += target.path.empty() ? "/" : Escape(target.path);
  if (target.query) {
    out += '?';
    out += Escape(*target.query);
  }
  // The next hop's proxy is chosen from the parsed URL: a shape the URL reader refuses
  // (brackets or a stray "%" in the user information, a ":" in a bare host) would be sent
  // past the proxy, so it is no Location at all.
  if (Url parsed; ParseUrl(out, parsed)) return std::nullopt;
  return out;
}

// Members are compared as text, so "5" and "05" differ. With no members all_of is true without
// running the test, so front() is never called on an empty vector.
bool SingleContentLength(const HeaderFields& headers) {
  const std::vector<std::string_view> members = ContentLengthMembers(headers);
  return std::all_of(members.begin(), members.end(),
                     [&](std::string_view member) { return member == members.front(); });
}

// The request's method and headers are repeated on each hop; the URL, the proxy and the Referer
// change. An answer with an error status is still a success here: an Error means that the chain
// gave no usable answer.
Error FollowRedirects(Transport& transport, const ChainRequest& request, ChainAnswer& out,
                      const ProxyConfig& proxies) {
  // Reset first and filled only on success, so after an error the caller holds no response from an
  // earlier call.
  out = ChainAnswer{};
  const std::string word = MethodWord(request.method);
  std::string url = request.url;
  std::string referer;  // "" for none
  for (int requests = 1;; ++requests) {
    HopRequest hop;
    hop.method = request.method;
    hop.url = url;
    hop.headers = request.headers;
    // The headers were copied afresh from the request for this hop, so Referer values do not pile
    // up along the chain.
    if (!referer.empty()) hop.headers.Add("Referer", referer);
    hop.connect_limit = request.connect_limit;
    hop.tls_limit = request.tls_limit;
    hop.tcp_keepalive = request.tcp_keepalive;
    // Chosen anew for each hop, because a redirect may change the scheme or lead to a host that
    // NO_PROXY covers.
    if (Error cause = ChooseProxy(proxies, url, hop.proxy))
      return TransportError(word, url, cause.text());
    // Tested on every hop before sending, so a redirect from https to http is refused without a
    // request going out.
    if (request.https_only && !IsHttpsUrl(url)) {
      return TransportError(word, url, "refusing a URL that is not HTTPS");
    }

    std::unique_ptr<HopResponse> response;
    if (Error cause = transport.Send(hop, response)) return TransportError(word, url, cause.text());
    // Two lengths for one body: which one frames it is anybody's guess (RFC 9112, 6.3).
    if (!SingleContentLength(response->headers)) {
      return TransportError(word, url, "differing Content-Length values");
    }
    if (!ContentLengthReadable(response->headers)) {
      return TransportError(word, url, kInvalidContentLength);
    }
    const int status = response->status;
    const std::optional<std::string_view> location = response->headers.Find("Location");
    // An empty value is no Location at all.
    if (!IsRedirect(status) || !location || text::TrimBlanks(*location).empty()) {
      // 301, 302 and 303 are errors without a Location, while 307 and 308 are handed to the caller
      // as the final answer.
      if (IsRedirect(status) && status != 307 && status != 308) {
        return TransportError(word, url,
                              fmt::format("{} response missing Location header", status));
      }
      out.response = std::move(response);
      out.url = std::move(url);
      out.requests = requests;
      return Error();
    }
    // `location` is a view into the response's headers, so the next URL has to be a string of its
    // own before the response is released.
    const std::optional<std::string> next = ResolveLocation(url, *location);
    if (!next) {
      return TransportError(word, url,
                            fmt::format("failed to parse Location header {}", Quote(*location)));
    }
    // Checked after resolving, so the message can name the URL that would have been requested
    // next.
    if (requests >= kMaxRequests) return TransportError(word, *next, "stopped after 10 redirects");
    // The redirect's own body is read away (when short) so that its connection can serve
    // the next hop.
    char sink[4096];
    // Stops at the end of the body, at an error or once the limit is reached. A read error is
    // ignored, since nothing needs this body and the next hop goes ahead regardless.
    for (size_t drained = 0; drained < kDrainLimit;) {
      const HopResponse::ReadResult r = response->Read(sink, sizeof sink);
      if (r.kind != HopResponse::ReadKind::kData) break;
      drained += r.size;
    }
    // Released before the next Send, so that hop does not run while this response still holds its
    // connection.
    response.reset();
    // Going from https to http sends no Referer, which keeps the https URL out of an unencrypted
    // request. This must run before `url` is overwritten.
    referer = IsHttpsUrl(url) && IsHttpUrl(*next) ? "" : url;
    url = *next;
  }
}

// A code that is not listed gives an empty view, so callers must cope with a missing phrase. The
// views point at string literals and stay valid for the whole run.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace korval::http
