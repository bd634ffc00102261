/*
 * Cuts URL text at its delimiters first and judges the pieces afterwards. SplitUrl yields owned
 * strings and has no error to report; SplitAuthority yields views into the caller's text, which
 * must outlive them. ParseUrl runs both and adds the checks on characters, userinfo and port,
 * while UrlPath needs only SplitUrl and percent-decoding.
 */
#include "http/url.h"

#include <fmt/format.h>

#include "base/text.h"

namespace korval::http {
namespace {

bool IsSchemeChar(char c) {
  return text::IsAlpha(c) || text::IsDigit(c) || c == '+' || c == '-' || c == '.';
}

bool HostChar(char c) {
  if (text::IsAlpha(c) || text::IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// '@' can occur because SplitAuthority cuts at the last one: "a@b@host" has the userinfo "a@b".
bool UserinfoChar(char c) { return HostChar(c) || c == ':' || c == '@'; }

}  // namespace

UrlParts SplitUrl(std::string_view reference) {
  UrlParts out;
  std::string_view rest = reference;
  if (const size_t hash = rest.find('#'); hash != rest.npos) rest = rest.substr(0, hash);
  const size_t colon = rest.find(':');
  // "a/b:c" gets no scheme, since '/' is no scheme character, but "host:80" reads as scheme "host"
  // and path "80".
  if (colon != rest.npos && colon > 0 && text::IsAlpha(rest[0])) {
    bool valid = true;
    for (char c : rest.substr(0, colon)) valid = valid && IsSchemeChar(c);
    if (valid) {
      out.scheme = text::LowerAscii(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // The delimiter stays in `rest`, so the path keeps its '/' and a query directly after the
    // authority is still found below.
    const size_t end = rest.find_first_of("/?");
    out.authority = std::string(rest.substr(0, end));
    rest = end == rest.npos ? std::string_view() : rest.substr(end);
  }
  const size_t question = rest.find('?');
  out.path = std::string(rest.substr(0, question));
  if (question != rest.npos) out.query = std::string(rest.substr(question + 1));
  return out;
}

Error SplitAuthority(std::string_view authority, AuthorityParts& out) {
  out = AuthorityParts{};
  if (const size_t at = authority.rfind('@'); at != authority.npos) {
    out.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == authority.npos) return Error("missing ']' in host");
    out.host = authority.substr(1, close - 1);
    out.bracketed = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return Error(fmt::format("invalid port {} after host", Quote(after)));
      out.port = after.substr(1);
    }
    return Error();
  }
  const size_t colon = authority.rfind(':');
  out.host = authority.substr(0, colon);
  if (colon != authority.npos) out.port = authority.substr(colon + 1);
  return Error();
}

Error ParseUrl(std::string_view text, Url& out) {
  out = Url{};
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("invalid control character in URL");
    }
  }
  if (text.starts_with(":")) return Error("missing protocol scheme");
  const UrlParts parts = SplitUrl(text);
  out.scheme = parts.scheme.value_or("");
  if (!parts.authority) {
    // A path, or an opaque part after the scheme.
    if (!parts.scheme &&
        parts.path.substr(0, parts.path.find('/')).find(':') != std::string::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
    return Error();
  }
  out.has_authority = true;
  AuthorityParts authority;
  // SplitAuthority sets the userinfo before it can fail, so its error waits: bad userinfo is
  // reported ahead of a bad bracket or port.
  Error shape = SplitAuthority(*parts.authority, authority);
  if (authority.userinfo) {
    for (char c : *authority.userinfo) {
      if (!UserinfoChar(c)) return Error("invalid userinfo");
    }
    // Split at the first colon and before decoding: "u:p:q" gives the password "p:q", and "%3A" in
    // the user name does not end it.
    const size_t colon = authority.userinfo->find(':');
    out.user = text::PercentDecode(authority.userinfo->substr(0, colon));
    if (!out.user) return Error("invalid userinfo");
    if (colon != std::string_view::npos) {
      out.password = text::PercentDecode(authority.userinfo->substr(colon + 1));
      if (!out.password) return Error("invalid userinfo");
    }
  }
  if (shape) return shape;
  out.host = std::string(authority.host);
  // HostChar has no ':', so "::1:80" without brackets, cut into host "::1" and port "80", is
  // refused.
  if (!authority.bracketed) {
    for (char c : out.host) {
      if (!HostChar(c))
        return Error(fmt::format("invalid character {} in host name", Quote({&c, 1})));
    }
  }
  if (authority.port) {
    if (!text::AllDigits(*authority.port)) {
      return Error(
          fmt::format("invalid port {} after host", Quote(fmt::format(":{}", *authority.port))));
    }
    out.port = std::string(*authority.port);
  }
  return Error();
}

std::string UrlHost(std::string_view host) {
  // The host must come without brackets: "::1" becomes "[::1]", but "[::1]" would gain a second
  // pair.
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return fmt::format("[{}]", host);
}

std::string UrlPath(std::string_view url) {
  const UrlParts parts = SplitUrl(url);
  if (!parts.scheme || !parts.authority) return "";
  if (parts.path.empty()) return "/";
  // Decoding comes after the split, so "%3F" becomes a '?' in the path and does not start a query.
  return text::PercentDecode(parts.path).value_or("");
}

}  // namespace korval::http
