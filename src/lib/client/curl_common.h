// What the document client and the transfer engine share on top of libcurl; they share
// no handle and no connection.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/redirect.h"

namespace korval::client {

// Owns one easy handle.
struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Points libcurl at the proxy our own selection picks for `url` from the environment
// (HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, NO_PROXY/no_proxy; loopback never
// proxied), or at none; libcurl's own environment lookup is switched off. The error is
// the cause text "invalid proxy address %q: %v" (credentials redacted).
Error ApplyProxy(CURL* handle, const std::string& url);

// Trust store: the system's roots, or SSL_CERT_FILE / SSL_CERT_DIR when set; peer and
// host name verified; also for an HTTPS proxy.
void ApplyTrustStore(CURL* handle);

// The cause text of a libcurl failure in plain words.
std::string CurlCause(CURLcode code, const char* error_buffer);

// The text of a failure while reading a body whose answer had arrived: "unexpected EOF"
// when it stopped short of its announced length or coding, else the cause in plain words.
std::string BodyReadCause(CURLcode code, const char* error_buffer);

// The value of a header of the latest answer, when it has one.
std::optional<std::string> HeaderValue(CURL* handle, const char* name);


// Follows redirects on one handle the way every request of the program does, with
// CURLOPT_FOLLOWLOCATION off: only 301, 302, 303, 307 and 308 with a Location are
// followed; a chain holds at most 10 requests; a follow-up carries a Referer naming the
// previous URL except from https to http; the proxy is chosen again for every hop. The
// method (HEAD stays HEAD) and every other option stay as the caller set them.
//
//   RedirectChain chain("Get", url);
//   for (bool follow = true; follow;) {
//     if (Error e = chain.Prepare(handle)) return e;  // sets URL, Referer, proxy
//     const CURLcode rc = curl_easy_perform(handle);
//     if (rc != CURLE_OK) return chain.Failure(rc, error_buffer);
//     if (Error e = chain.Next(handle, follow)) return e;
//   }
//   // the handle now holds the final answer; chain.url() is its URL
//
// Every error is complete: `Method "URL": cause`.
class RedirectChain {
 public:
  static constexpr int kMaxRequests = 10;

  RedirectChain(std::string method_word, std::string url);

  // The URL of the current request (after Next with follow: the next hop).
  const std::string& url() const { return url_; }
  // Requests performed so far.
  int requests() const { return requests_; }

  Error Prepare(CURL* handle);
  Error Failure(CURLcode code, const char* error_buffer) const;
  // After a successful perform: `follow` tells whether the answer was a redirect that
  // leads to another request; a missing Location on 301/302/303 and an eleventh request
  // are errors.
  Error Next(CURL* handle, bool& follow);

  // For a header or write callback during a perform: whether this answer's body is not
  // the final one (a redirect that will be followed or fail), so its bytes are to be
  // discarded. libcurl resolves the redirect URL only after the answer has ended, so a
  // 307 or 308 is told by its Location header.
  static bool IsRedirectAnswer(CURL* handle);

 private:
  std::string method_word_;
  std::string url_;
  std::string referer_;  // "" for none
  int requests_ = 0;
};

}  // namespace korval::client
