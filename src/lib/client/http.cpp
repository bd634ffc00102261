#include "client/http.h"

#include <optional>
#include <string_view>

#include "build_config.h"
#include "client/curl_common.h"

namespace korval::client {
namespace {

using Clock = std::chrono::steady_clock;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

struct DocumentClient::State {
  Limits limits;
  CurlEasy handle{curl_easy_init()};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The current request.
  std::string* body = nullptr;
  bool answer_complete = false;  // the final answer's headers have all arrived
  Clock::time_point started;
  std::optional<Clock::time_point> tls_started;
  bool connected = false;
  std::string abort_cause;

  void Configure();
  void BeginHop(std::string& hop_body);
};

namespace {

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<DocumentClient::State*>(user);
  // Bodies of redirects that are followed are dropped.
  if (!RedirectChain::IsRedirectAnswer(s->handle.get())) s->body->append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<DocumentClient::State*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) s->answer_complete = false;  // a new status line
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(s->handle.get(), CURLINFO_RESPONSE_CODE, &status);
    s->answer_complete = status >= 200 && !RedirectChain::IsRedirectAnswer(s->handle.get());
  }
  return size * count;
}

// The connection is established (or reused): the time limits no longer apply.
int OnConnected(void* user, char*, char*, int, int) {
  static_cast<DocumentClient::State*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Runs for every new TLS session, right after the TCP connection (or proxy tunnel).
CURLcode OnTlsStart(CURL*, void*, void* user) {
  static_cast<DocumentClient::State*>(user)->tls_started = Clock::now();
  return CURLE_OK;
}

// libcurl has one limit for the whole connection phase; ours are separate, so this
// checks them at every progress call (about once a second at the least).
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<DocumentClient::State*>(user);
  if (s->connected) return 0;
  const auto now = Clock::now();
  if (s->tls_started) {
    if (now - *s->tls_started <= s->limits.tls) return 0;
    s->abort_cause = "TLS handshake timeout";
    return 1;
  }
  if (now - s->started <= s->limits.connect) return 0;
  s->abort_cause = "timeout while connecting";
  return 1;
}

}  // namespace

void DocumentClient::State::Configure() {
  CURL* h = handle.get();
  const std::string user_agent = std::string("korval-updater/") + build::kVersion;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());  // copied by libcurl
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  headers.reset(curl_slist_append(nullptr, "Accept:"));  // only Host, User-Agent, Accept-Encoding
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  // A backstop only: the separate limits are enforced in OnProgress.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((limits.connect + limits.tls).count() + 5000));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no answer
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnTlsStart);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
}

void DocumentClient::State::BeginHop(std::string& hop_body) {
  hop_body.clear();
  body = &hop_body;
  answer_complete = false;
  started = Clock::now();
  tls_started.reset();
  connected = false;
  abort_cause.clear();
  error_buffer[0] = '\0';
}

DocumentClient::DocumentClient(Limits limits) : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->Configure();
}

DocumentClient::DocumentClient() : DocumentClient(Limits{}) {}

DocumentClient::~DocumentClient() = default;

Error DocumentClient::Get(const std::string& url, Document& out) {
  out = Document{};
  State& s = *state_;
  CURL* h = s.handle.get();
  if (h == nullptr) return TransportError("Get", url, "out of memory");
  ApplyTrustStore(h);  // read per request: the environment is the only setting

  RedirectChain chain("Get", url);
  for (bool follow = true; follow;) {
    if (Error err = chain.Prepare(h)) return err;
    s.BeginHop(out.body);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      if (s.answer_complete) {
        // The answer arrived and its body broke off: the caller decodes what came.
        out.read_error = Error(BodyReadCause(rc, s.error_buffer));
        return Error();
      }
      if (!s.abort_cause.empty()) return TransportError("Get", chain.url(), s.abort_cause);
      return chain.Failure(rc, s.error_buffer);
    }
    if (Error err = chain.Next(h, follow)) return err;
  }
  return Error();
}

Error FetchDocument(const std::string& url, Document& out) {
  static DocumentClient client;
  return client.Get(url, out);
}

}  // namespace korval::client
