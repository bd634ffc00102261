// URLs taken apart, in one place for every reader of a URL: the redirect chain (Location
// values), the proxy selection (request URLs and proxy values) and the file name derived
// from an answer's URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korval::http {

// A URL reference in its parts (RFC 3986, appendix B); the fragment is dropped. Only the
// shape is read: nothing is decoded or checked.
struct UrlParts {
  std::optional<std::string> scheme;     // lower case; letters first, then letters, digits, "+-."
  std::optional<std::string> authority;  // after "//", up to the path or query
  std::string path;
  std::optional<std::string> query;  // after "?"
};
UrlParts SplitUrl(std::string_view reference);

// An authority in its parts: user information before the last "@", the host (an IP
// literal without its brackets), and the port after the host's ":". The error names the
// shape that cannot be read: "missing ']' in host", or "invalid port %q after host" for
// anything but ":" after a bracketed host.
struct AuthorityParts {
  std::optional<std::string_view> userinfo;
  std::string_view host;
  bool bracketed = false;
  std::optional<std::string_view> port;  // possibly empty ("host:")
};
Error SplitAuthority(std::string_view authority, AuthorityParts& out);

// A URL as a proxy value or a request URL is read when choosing a proxy: strictly, with
// the reason in plain words when it is no URL.
struct Url {
  std::string scheme;  // lower case; "" when the text had none
  bool has_authority = false;
  std::optional<std::string> user;      // percent-decoded
  std::optional<std::string> password;  // percent-decoded
  std::string host;                     // without brackets
  std::string port;                     // digits, or "" when none was given
};
// The error is the reason alone ("invalid control character in URL", "missing protocol
// scheme", "invalid userinfo", ...); the caller puts the text it read in front.
Error ParseUrl(std::string_view text, Url& out);

// A host as it stands in a URL: an IPv6 address in brackets, any other host as it is.
std::string UrlHost(std::string_view host);

// The percent-decoded path of an absolute URL: "/" when it has none, "" when it is no
// absolute URL or its path does not decode.
std::string UrlPath(std::string_view url);

}  // namespace korval::http
