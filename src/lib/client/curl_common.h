// What the document client and the transfer engine share on top of libcurl; they share
// no handle and no connection.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace korval::client {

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

// `Method "URL": cause`, as every transport failure reads.
Error TransportError(std::string_view method, std::string_view url, std::string_view cause);

// The standard reason phrase of an HTTP status code, or "" when it has none.
std::string_view ReasonPhrase(int status);

}  // namespace korval::client
