/*
 * Sets up libcurl easy handles and turns their results into error texts or the next hop of a
 * redirect chain. For each hop, RedirectChain::Prepare sets URL, Referer and proxy, the caller
 * performs the request on that handle, and Next reads the answer and either stores the following
 * URL or ends the chain. IsRedirectAnswer makes a similar decision earlier, while the answer is
 * still arriving. Prepare does not call ApplyTrustStore, so that remains a separate step for the
 * caller.
 */
#include "client/curl_common.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "client/proxy.h"

namespace korval::client {
namespace {

// An empty variable counts as unset. The pointer refers to the environment itself and must not be
// kept across changes to it.
const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Error ApplyProxy(CURL* handle, const std::string& url) {
  ProxyChoice choice;
  // The error is held back until the options are set, so that even a failed choice replaces what
  // an earlier hop left on the handle.
  const Error err = ChooseProxy(ProxyConfig::FromEnvironment(), url, choice);
  // Always explicit: an empty proxy means direct, and libcurl must not consult the
  // environment on its own (its variable rules differ from ours).
  curl_easy_setopt(handle, CURLOPT_PROXY, choice.url.c_str());
  // An empty list exempts no host, which leaves exceptions to ChooseProxy alone.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  // Null clears the credentials of an earlier hop, which would otherwise go to the next proxy.
  curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME,
                   choice.has_credentials ? choice.user.c_str() : nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD,
                   choice.has_credentials ? choice.password.c_str() : nullptr);
  return err;
}

void ApplyTrustStore(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // libcurl ignores these variables; what is not set keeps the built-in default (set
  // explicitly, as a reused handle may hold an earlier value).
  char* default_file = nullptr;
  char* default_dir = nullptr;
  curl_easy_getinfo(handle, CURLINFO_CAINFO, &default_file);
  curl_easy_getinfo(handle, CURLINFO_CAPATH, &default_dir);
  const char* file = NonEmptyEnv("SSL_CERT_FILE");
  const char* dir = NonEmptyEnv("SSL_CERT_DIR");
  // File and directory fall back separately: with only SSL_CERT_FILE set, the directory is still
  // the built-in one.
  if (file == nullptr) file = default_file;
  if (dir == nullptr) dir = default_dir;
  curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, file);
  curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, dir);
}

// Prefers the buffer's text, which is more specific than the general one for the code. A null or
// empty buffer, or one holding only line breaks, falls back to curl_easy_strerror.
std::string CurlCause(CURLcode code, const char* error_buffer) {
  std::string cause = error_buffer != nullptr ? error_buffer : "";
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  return cause.empty() ? curl_easy_strerror(code) : cause;
}

std::string BodyReadCause(CURLcode code, const char* error_buffer) {
  return code == CURLE_PARTIAL_FILE ? "unexpected EOF" : CurlCause(code, error_buffer);
}

RedirectChain::RedirectChain(std::string method_word, std::string url)
    : method_word_(std::move(method_word)), url_(std::move(url)) {}

Error RedirectChain::Prepare(CURL* handle) {
  ++requests_;
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl copies string options, so Next may change url_ and referer_ afterwards. The null
  // Referer on the next line removes one set for an earlier hop.
  curl_easy_setopt(handle, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(handle, CURLOPT_REFERER, referer_.empty() ? nullptr : referer_.c_str());
  if (Error cause = ApplyProxy(handle, url_)) {
    return TransportError(method_word_, url_, cause.text());
  }
  return Error();
}

Error RedirectChain::Failure(CURLcode code, const char* error_buffer) const {
  return TransportError(method_word_, url_, CurlCause(code, error_buffer));
}

bool RedirectChain::IsRedirectAnswer(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // These three count even without a Location, because Next then reports an error and the body is
  // not wanted either way.
  if (status == 301 || status == 302 || status == 303) return true;
  if (status != 307 && status != 308) return false;
  const std::optional<std::string> location = HeaderValue(handle, "Location");
  return location && !location->empty();
}

std::optional<std::string> HeaderValue(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  // Index 0 asks for the first header of that name and -1 for the latest request. The value is
  // copied below because libcurl owns the header.
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return std::nullopt;
  }
  return std::string(header->value);
}

Error RedirectChain::Next(CURL* handle, bool& follow) {
  // Cleared first, so that each early return ends the caller's loop.
  follow = false;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
    return Error();
  }
  char* location = nullptr;
  // libcurl has already resolved a relative Location against the current URL here.
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr) {
    // libcurl gives no URL for a missing, empty or unusable Location.
    struct curl_header* header = nullptr;
    if (curl_easy_header(handle, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
        header->value != nullptr && *header->value != '\0') {
      return TransportError(method_word_, url_,
                            fmt::format("failed to parse Location header {}",
                                        Quote(header->value)));
    }
    if (status == 307 || status == 308) return Error();  // the answer itself
    return TransportError(method_word_, url_,
                          fmt::format("{} response missing Location header", status));
  }
  std::string next = location;
  // Prepare has counted the current request, so a redirect in the tenth answer stops here. The
  // error names the URL that was not requested.
  if (requests_ >= kMaxRequests) {
    return TransportError(method_word_, next, "stopped after 10 redirects");
  }
  const bool downgrade = StartsWith(url_, "https:") && StartsWith(next, "http:");
  // Has to run before url_ is overwritten, as the Referer is the URL just left.
  referer_ = downgrade ? "" : url_;
  url_ = std::move(next);
  follow = true;
  return Error();
}

}  // namespace korval::client
