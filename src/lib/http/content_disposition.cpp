/*
 * Parses a Content-Disposition style header into a type and parameters, and derives a plain file
 * name from it or from the URL path. The small consumers take the unread text by reference and cut
 * off what they accept, so the order of calls in ParseMediaType is the grammar. Parameters with
 * "*" in their names are set aside during that walk and joined once the header has been read to
 * its end. DeriveFileName then takes "filename" and reduces it to its last path element.
 */
#include "http/content_disposition.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace korval::http {
namespace {

using text::IsSpace;

bool IsTokenSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool IsTokenChar(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed. As unsigned
  // values they fall outside the range, so tokens are ASCII only.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTokenSpecial(c);
}

void SkipSpace(std::string_view& rest) {
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
}

std::string_view Trim(std::string_view text) {
  SkipSpace(text);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view ConsumeToken(std::string_view& rest) {
  // May return an empty token and leave `rest` as it was; callers treat that as a syntax error or
  // as the end.
  size_t n = 0;
  while (n < rest.size() && IsTokenChar(rest[n])) ++n;
  std::string_view token = rest.substr(0, n);
  rest.remove_prefix(n);
  return token;
}

// A token or a quoted string. A backslash escapes only special characters; before any
// other character it stands for itself, as clients write unescaped Windows paths.
std::optional<std::string> ConsumeValue(std::string_view& rest) {
  if (rest.empty() || rest.front() != '"') {
    std::string_view token = ConsumeToken(rest);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      rest.remove_prefix(i + 1);
      return out;
    }
    // So "C:\dir\a.rbf" keeps its backslashes, because "d" and "a" are not special, while \"
    // yields a quote that does not end the string.
    if (c == '\\' && i + 1 < rest.size() && IsTokenSpecial(rest[i + 1])) {
      out += rest[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

bool CheckType(std::string_view type) {
  // `type` is a local copy, so consuming it leaves the caller's text alone. "attachment" and
  // "text/html" pass; "text/" fails for its empty second token and "a/b/c" for the "/c" left over.
  if (ConsumeToken(type).empty()) return false;
  if (type.empty()) return true;
  if (type.front() != '/') return false;
  type.remove_prefix(1);
  return !ConsumeToken(type).empty() && type.empty();
}

// charset'language'percent-encoded, in UTF-8 or US-ASCII.
std::optional<std::string> DecodeExtended(std::string_view value) {
  // In "UTF-8''a%20b" the quotes enclose an empty language, which is ignored, and the rest decodes
  // to "a b".
  const size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = text::LowerAscii(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return text::PercentDecode(value.substr(second + 1));
}

// Joins "name*" and "name*0", "name*1*", ... into one value of "name".
void JoinExtended(const std::string& base, const std::map<std::string, std::string>& pieces,
                  std::map<std::string, std::string>& params) {
  // The single form wins over numbered pieces, which are then ignored even when it cannot be
  // decoded. In that case a plain "name" parameter, if sent, keeps its value.
  if (auto single = pieces.find(base + "*"); single != pieces.end()) {
    if (auto decoded = DecodeExtended(single->second)) params[base] = *decoded;
    return;
  }
  std::string joined;
  bool any = false;
  // Counting stops at the first gap: with "name*0" and "name*2" only piece 0 is used. The order in
  // the header does not matter.
  for (int n = 0;; ++n) {
    const std::string plain = fmt::format("{}*{}", base, n);
    if (auto piece = pieces.find(plain); piece != pieces.end()) {
      joined += piece->second;
      any = true;
      continue;
    }
    auto encoded = pieces.find(plain + "*");
    if (encoded == pieces.end()) break;
    any = true;
    // Only piece 0 carries the charset and language prefix; later encoded pieces are
    // percent-encoded text alone. A piece that cannot be decoded adds nothing, but the others are
    // still joined.
    auto decoded = n == 0 ? DecodeExtended(encoded->second) : text::PercentDecode(encoded->second);
    if (decoded) joined += *decoded;
  }
  if (any) params[base] = joined;
}

// Resolves "." and ".." as in an absolute path and keeps the last element; empty when
// nothing is left.
std::string LastElement(std::string_view name) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(start, end - start);
    if (element == "..") {
      // A ".." with nothing before it is dropped, as at the root: "a/b/.." gives "a" and "../x"
      // gives "x".
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  return elements.empty() ? std::string() : std::string(elements.back());
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view value) {
  MediaType result;
  result.type = text::LowerAscii(Trim(value.substr(0, value.find(';'))));
  if (!CheckType(result.type)) return std::nullopt;

  std::map<std::string, std::map<std::string, std::string>> extended;  // by base name
  // Without a semicolon find() gives npos, on which substr would throw; the min turns that into an
  // empty rest. Otherwise `rest` begins at the ";" that the loop expects.
  std::string_view rest = value.substr(std::min(value.find(';'), value.size()));
  for (;;) {
    SkipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    SkipSpace(rest);
    const std::string key = text::LowerAscii(ConsumeToken(rest));
    if (key.empty()) {
      if (Trim(rest).empty()) break;  // a trailing semicolon is tolerated
      return std::nullopt;
    }
    SkipSpace(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    SkipSpace(rest);
    std::optional<std::string> param_value = ConsumeValue(rest);
    if (!param_value) return std::nullopt;

    const size_t star = key.find('*');
    // The full key stays in the inner map: "filename*0*" is filed under "filename" with its stars,
    // which JoinExtended needs to tell encoded pieces from plain ones.
    auto& target = star == std::string::npos ? result.params : extended[key.substr(0, star)];
    if (auto [it, inserted] = target.emplace(key, *param_value);
        !inserted && it->second != *param_value) {
      return std::nullopt;  // the same parameter twice with different values
    }
  }
  // Runs after the loop so that the pieces are complete; a joined value replaces a plain parameter
  // of the same name.
  for (const auto& [base, pieces] : extended) JoinExtended(base, pieces, result.params);
  return result;
}

Error DeriveFileName(std::optional<std::string_view> content_disposition, std::string_view url_path,
                     std::string& name) {
  std::string candidate(url_path);
  if (content_disposition) {
    // The URL path serves only when the header is absent or does not parse. A header that parses
    // but has no "filename" empties the candidate, which ends in an error.
    if (std::optional<MediaType> parsed = ParseMediaType(*content_disposition)) {
      auto it = parsed->params.find("filename");
      candidate = it == parsed->params.end() ? std::string() : it->second;
    }
  }
  name.clear();
  Error no_name("no filename could be determined");
  // A name with a control character (NUL, TAB, ESC, DEL, ...) is refused.
  const bool has_control = std::any_of(candidate.begin(), candidate.end(), [](char c) {
    // The cast keeps UTF-8 bytes, negative where char is signed, from counting as control
    // characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // A trailing "/" has to be caught here, since LastElement would turn "dir/" into "dir".
  if (candidate.empty() || candidate.back() == '/' || has_control) return no_name;
  name = LastElement(candidate);
  if (name.empty()) return no_name;
  return Error();
}

}  // namespace korval::http
