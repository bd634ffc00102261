// The transport over libcurl: one multi handle and one easy handle per transport object,
// so that idle connections are reused between its hops and never shared with another
// transport. The body is pulled: Read pumps the multi handle until data is there, and
// libcurl's write callback copies straight into the caller's buffer (what does not fit
// waits in a small overflow buffer). libcurl follows no redirect and decodes nothing here.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/text.h"
#include "http/transport.h"
#include "http/url.h"

namespace korval::http {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl cannot switch its connect limit off; this is the largest it takes (24 days).
constexpr long kNoConnectLimit = INT_MAX / 1000;
// The most header bytes an answer may bring (libcurl itself refuses one line of 100 KiB).
constexpr size_t kHeaderLimit = 1 << 20;
constexpr const char* kHeadersTooLarge = "server response headers too large";
// Past this much data waiting for the reader, libcurl is asked to hold the rest.
constexpr size_t kOverflowLimit = 4 * HopResponse::kMaxRead;

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// ---- the trust store: built once per setting, shared by every TLS connection ----

// SSL_CERT_FILE and SSL_CERT_DIR when set, else libcurl's built-in defaults (the system
// bundle and its hashed directory). Parsing a system bundle costs tens of milliseconds,
// so the store is built when the setting is first seen and handed to every connection
// by reference; OpenSSL locks a store's lookups itself.
class TrustStores {
 public:
  // A store for the settings in the environment now; the caller owns one reference.
  // `setting` tells the settings apart: it changes whenever the store is rebuilt.
  X509_STORE* Current(uint64_t& setting) {
    std::lock_guard lock(mutex_);
    if (!defaults_read_) ReadDefaults();
    const char* file = NonEmptyEnv("SSL_CERT_FILE");
    const char* dir = NonEmptyEnv("SSL_CERT_DIR");
    std::string want_file = file != nullptr ? file : default_file_;
    std::string want_dir = dir != nullptr ? dir : default_dir_;
    if (store_ == nullptr || want_file != file_ || want_dir != dir_) {
      if (store_ != nullptr) X509_STORE_free(store_);
      file_ = std::move(want_file);
      dir_ = std::move(want_dir);
      store_ = Build(file_, dir_);
      ++setting_;
    }
    setting = setting_;
    if (store_ != nullptr) X509_STORE_up_ref(store_);
    return store_;
  }

 private:
  void ReadDefaults() {
    defaults_read_ = true;
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return;
    char* file = nullptr;
    char* dir = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir);
    default_file_ = file != nullptr ? file : "";
    default_dir_ = dir != nullptr ? dir : "";
    curl_easy_cleanup(probe);
  }

  // What cannot be loaded is left out: verification then fails on the certificate.
  static X509_STORE* Build(const std::string& file, const std::string& dir) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    if (!file.empty()) X509_STORE_load_file(store, file.c_str());
    if (!dir.empty()) {
      // A colon-separated list, like the variable itself.
      size_t begin = 0;
      while (begin <= dir.size()) {
        const size_t end = std::min(dir.find(':', begin), dir.size());
        if (end > begin) X509_STORE_load_path(store, dir.substr(begin, end - begin).c_str());
        begin = end + 1;
      }
    }
    // As libcurl sets on the stores it builds: an intermediate in the store is trusted.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return store;
  }

  std::mutex mutex_;
  bool defaults_read_ = false;
  std::string default_file_, default_dir_;
  std::string file_, dir_;
  X509_STORE* store_ = nullptr;
  uint64_t setting_ = 0;
};

// ---- what the transports of a run share: TLS sessions and DNS answers ----

// A later connection to a host resumes the TLS session of an earlier one (no certificate
// work, less to send) and takes the address an earlier one looked up, whichever transport
// made them. No connection is shared: each transport keeps its own. Kept per trust
// setting, so that no session verified under one store is resumed under another.
std::mutex& ShareLock(curl_lock_data data) {
  static std::mutex locks[CURL_LOCK_DATA_LAST];
  return locks[data < CURL_LOCK_DATA_LAST ? data : 0];
}

CURLSH* MakeShare() {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return share;
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC,
      +[](CURL*, curl_lock_data data, curl_lock_access, void*) { ShareLock(data).lock(); });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data data, void*) { ShareLock(data).unlock(); });
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return share;
}

CURLSH* SharedFor(uint64_t trust_setting) {
  static std::mutex mutex;
  static auto* shares = new std::map<uint64_t, CURLSH*>();  // kept for the process's life
  std::lock_guard lock(mutex);
  CURLSH*& share = (*shares)[trust_setting];
  if (share == nullptr) share = MakeShare();
  return share;
}

TrustStores& Stores() {
  static TrustStores* stores = new TrustStores();  // lives as long as the process
  return *stores;
}

// The cause text of a libcurl failure in plain words.
std::string CurlCause(CURLcode code, const char* error_buffer) {
  std::string cause = error_buffer != nullptr ? error_buffer : "";
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  return cause.empty() ? curl_easy_strerror(code) : cause;
}

// A proxy route in libcurl's spelling: scheme://host:port, where "socks5h" is SOCKS5 with
// names resolved at the proxy (libcurl's "socks5" resolves them here).
std::string CurlProxyUrl(const ProxyRoute& route) {
  const char* scheme = route.scheme == ProxyScheme::kHttps    ? "https"
                       : route.scheme == ProxyScheme::kSocks5 ? "socks5h"
                                                              : "http";
  return std::string(scheme) + "://" + UrlHost(route.host) + ":" + std::to_string(route.port);
}

HttpVersion VersionOf(long curl_version) {
  switch (curl_version) {
    case CURL_HTTP_VERSION_1_0: return HttpVersion::k1_0;
    case CURL_HTTP_VERSION_1_1: return HttpVersion::k1_1;
    case CURL_HTTP_VERSION_2_0: return HttpVersion::k2;
    case CURL_HTTP_VERSION_3: return HttpVersion::k3;
    default: return HttpVersion::kUnknown;
  }
}

class CurlTransport;

// The state of the latest hop; the answer reads it through its transport.
struct Hop {
  CURL* easy = nullptr;
  uint64_t generation = 0;
  bool head = false;
  bool attached = false;     // the easy handle is in the multi handle
  bool status_seen = false;  // a status line has come
  size_t header_bytes = 0;
  bool headers_done = false;  // the final answer's header block is complete
  bool done = false;          // libcurl has finished the transfer
  CURLcode result = CURLE_OK;
  HeaderFields fields;  // of the header block being read

  // Limits of the connection phase.
  Clock::time_point started;
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds tls_limit{0};
  std::optional<Clock::time_point> tls_started;
  bool connected = false;
  std::string abort_cause;
  X509_STORE* store = nullptr;  // one reference, for the TLS connections of this hop

  // The reader's buffer while a Read pumps, and what did not fit into it.
  char* target = nullptr;
  size_t target_capacity = 0;
  size_t target_filled = 0;
  std::string overflow;
  size_t overflow_offset = 0;
  bool paused = false;

  size_t Waiting() const { return overflow.size() - overflow_offset; }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user);
size_t OnBody(char* data, size_t size, size_t count, void* user);
int OnConnected(void* user, char*, char*, int, int);
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user);

class CurlTransport final : public Transport {
 public:
  CurlTransport() {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return;
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(HopResponse::kMaxRead));
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no answer
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &hop_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &hop_);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, &hop_);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &hop_);
    // The trust store comes from OnSslContext alone: libcurl loads no file of its own,
    // and keeps no store of its own either (its cache would hand every later connection
    // of this transport the store of the first, whatever the setting is by then).
    curl_easy_setopt(easy_, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");  // our own selection decides
  }

  ~CurlTransport() override {
    Detach();
    ReleaseStore();
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }

  Error Send(const HopRequest& request, std::unique_ptr<HopResponse>& response) override;

  // For the answer of the current hop; an answer of an earlier hop reads an error.
  HopResponse::ReadResult Read(uint64_t generation, char* buffer, size_t capacity);
  // libcurl has finished the hop: what is left of the body waits in our buffer.
  bool Arrived(uint64_t generation) const { return generation == hop_.generation && hop_.done; }
  void Abandon(uint64_t generation) {
    if (generation == hop_.generation) Detach();
  }

 private:
  void Detach() {
    if (hop_.attached) {
      curl_multi_remove_handle(multi_, easy_);
      hop_.attached = false;
    }
  }
  void ReleaseStore() {
    if (hop_.store != nullptr) X509_STORE_free(hop_.store);
    hop_.store = nullptr;
  }
  void ResetHop();
  // One round of libcurl's work; then, when it brought nothing, a wait for the sockets
  // (or for the end of a connection-phase limit, which finishes the hop).
  void Perform();
  void Wait();
  void Finish(CURLcode result);
  std::string Cause() const {
    if (!hop_.abort_cause.empty()) return hop_.abort_cause;
    // libcurl reports a header line past its own limit as a failed allocation.
    if (hop_.result == CURLE_OUT_OF_MEMORY && hop_.status_seen && !hop_.headers_done) {
      return kHeadersTooLarge;
    }
    return CurlCause(hop_.result, error_buffer_);
  }

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Hop hop_;
};

class CurlResponse final : public HopResponse {
 public:
  CurlResponse(CurlTransport* transport, uint64_t generation)
      : transport_(transport), generation_(generation) {}
  ~CurlResponse() override { transport_->Abandon(generation_); }
  ReadResult Read(char* buffer, size_t capacity) override {
    return transport_->Read(generation_, buffer, capacity);
  }
  bool Arrived() const override { return transport_->Arrived(generation_); }

 private:
  CurlTransport* transport_;
  uint64_t generation_;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop->headers_done) return n;  // trailers of a chunked body
  hop->header_bytes += n;
  if (hop->header_bytes > kHeaderLimit) {
    hop->abort_cause = kHeadersTooLarge;
    return 0;
  }
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {  // a new header block (after an interim answer)
    hop->status_seen = true;
    hop->fields = HeaderFields();
    return n;
  }
  if (line.find_first_not_of("\r\n") == std::string_view::npos) {  // the block's end
    long status = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
    hop->headers_done = status >= 200;  // else an interim answer: its block is dropped
    return n;
  }
  hop->fields.AddLine(line);
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop->Waiting() >= kOverflowLimit) {
    hop->paused = true;  // libcurl holds the chunk and hands it over again on resumption
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t taken = 0;
  if (hop->target != nullptr && hop->Waiting() == 0) {
    taken = std::min(n, hop->target_capacity - hop->target_filled);
    std::memcpy(hop->target + hop->target_filled, data, taken);
    hop->target_filled += taken;
  }
  if (taken == n) return n;
  if (hop->overflow_offset == hop->overflow.size()) {
    hop->overflow.clear();
    hop->overflow_offset = 0;
  }
  hop->overflow.append(data + taken, n - taken);
  return n;
}

// The connection is established (or reused): the limits of the connection phase end.
int OnConnected(void* user, char*, char*, int, int) {
  static_cast<Hop*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// libcurl keeps the session a connection was handed, the very object the connection goes
// on using. A connection that libcurl closes from its connection cache is freed without a
// TLS close, and OpenSSL then marks the session it holds as not to be resumed: every
// session in the shared cache would be spoilt by the end of its own connection. So the
// cache gets a copy, and each connection's session stays its own.
using NewSessionCallback = int (*)(SSL*, SSL_SESSION*);
std::atomic<NewSessionCallback> libcurl_new_session{nullptr};

int KeepSessionCopy(SSL* ssl, SSL_SESSION* session) {
  const NewSessionCallback keep = libcurl_new_session.load();
  SSL_SESSION* copy = keep != nullptr ? SSL_SESSION_dup(session) : nullptr;
  if (copy != nullptr && keep(ssl, copy) == 0) SSL_SESSION_free(copy);
  return 0;  // the connection keeps its own reference to `session`
}

void KeepSessionsApart(SSL_CTX* context) {
  const NewSessionCallback libcurl = SSL_CTX_sess_get_new_cb(context);
  // None: libcurl caches no sessions here. Ours: this context was seen already.
  if (libcurl == nullptr || libcurl == KeepSessionCopy) return;
  libcurl_new_session.store(libcurl);
  SSL_CTX_sess_set_new_cb(context, KeepSessionCopy);
}

// Runs for every new TLS session (to the server or to an HTTPS proxy), right after the
// TCP connection: the shared trust store goes in, the session cache is given copies, and
// the TLS limit starts.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* hop = static_cast<Hop*>(user);
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  hop->tls_started = Clock::now();
  if (hop->store != nullptr) {
    X509_STORE_up_ref(hop->store);
    SSL_CTX_set_cert_store(context, hop->store);
  }
  KeepSessionsApart(context);
  return CURLE_OK;
}

void CurlTransport::ResetHop() {
  Detach();
  ReleaseStore();
  const uint64_t generation = hop_.generation + 1;
  hop_ = Hop();
  hop_.easy = easy_;
  hop_.generation = generation;
  error_buffer_[0] = '\0';
}

void CurlTransport::Finish(CURLcode result) {
  hop_.done = true;
  hop_.result = result;
  Detach();  // the connection goes back to the multi handle's cache
}

void CurlTransport::Perform() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
      Finish(message->data.result);
    }
  }
}

void CurlTransport::Wait() {
  int wait_ms = 1000;
  if (!hop_.connected && hop_.connect_limit.count() > 0) {
    // libcurl has one limit for the whole connection phase; ours are separate.
    const auto now = Clock::now();
    const bool tls = hop_.tls_started.has_value();
    const auto deadline =
        tls ? *hop_.tls_started + hop_.tls_limit : hop_.started + hop_.connect_limit;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (left < 0) {
      hop_.abort_cause = tls ? "TLS handshake timeout" : "timeout while connecting";
      Finish(CURLE_OPERATION_TIMEDOUT);
      return;
    }
    wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left + 1));
  }
  curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
}

Error CurlTransport::Send(const HopRequest& request, std::unique_ptr<HopResponse>& response) {
  response.reset();
  if (multi_ == nullptr || easy_ == nullptr) return Error("out of memory");
  ResetHop();
  hop_.head = request.method == "HEAD";
  hop_.started = Clock::now();
  hop_.connect_limit = request.connect_limit;
  hop_.tls_limit = request.tls_limit;
  uint64_t trust_setting = 0;
  hop_.store = Stores().Current(trust_setting);
  curl_easy_setopt(easy_, CURLOPT_SHARE, SharedFor(trust_setting));

  CURL* h = easy_;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (hop_.head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (headers_ != nullptr) curl_slist_free_all(headers_);
  headers_ = curl_slist_append(nullptr, "Accept:");  // only the headers the caller names
  const char* user_agent = nullptr;
  for (const auto& [name, value] : request.headers.fields()) {
    if (text::EqualsIgnoringCase(name, "User-Agent")) {
      user_agent = value.c_str();  // also sent to a proxy, in its CONNECT
      continue;
    }
    headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent);

  // "" for a direct connection; CURLOPT_NOPROXY "" keeps libcurl from choosing again.
  const std::string proxy = request.proxy ? CurlProxyUrl(*request.proxy) : "";
  const ProxyCredentials* credentials =
      request.proxy && request.proxy->credentials ? &*request.proxy->credentials : nullptr;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, credentials ? credentials->user.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, credentials ? credentials->password.c_str() : nullptr);

  if (request.connect_limit.count() > 0) {
    // A backstop only: the separate limits are kept in Wait.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((request.connect_limit + request.tls_limit).count() + 5000));
  } else {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kNoConnectLimit);
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, request.tcp_keepalive ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);

  if (curl_multi_add_handle(multi_, h) != CURLM_OK) return Error("out of memory");
  hop_.attached = true;
  for (;;) {
    Perform();
    if (hop_.done || hop_.headers_done) break;
    Wait();
  }
  if (!hop_.headers_done) return Error(Cause());

  auto answer = std::make_unique<CurlResponse>(this, hop_.generation);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  answer->status = static_cast<int>(status);
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  answer->version = VersionOf(version);
  answer->headers = std::move(hop_.fields);
  answer->announced_length = AnnouncedLength(answer->headers);
  answer->body_end = BodyEndOf(request.method, answer->status, answer->version, answer->headers);
  response = std::move(answer);
  return Error();
}

HopResponse::ReadResult CurlTransport::Read(uint64_t generation, char* buffer, size_t capacity) {
  using Result = HopResponse::ReadResult;
  if (generation != hop_.generation)
    return Result{HopResponse::ReadKind::kError, 0, Error("answer superseded")};
  capacity = std::min(capacity, HopResponse::kMaxRead);
  if (capacity == 0) return Result{HopResponse::ReadKind::kData, 0, Error()};
  if (hop_.Waiting() > 0) {
    const size_t n = std::min(capacity, hop_.Waiting());
    std::memcpy(buffer, hop_.overflow.data() + hop_.overflow_offset, n);
    hop_.overflow_offset += n;
    return Result{HopResponse::ReadKind::kData, n, Error()};
  }
  hop_.target = buffer;
  hop_.target_capacity = capacity;
  hop_.target_filled = 0;
  if (hop_.paused && !hop_.done) {
    hop_.paused = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);  // hands the held data to OnBody now
  }
  for (;;) {
    Perform();
    if (hop_.target_filled > 0 || hop_.Waiting() > 0 || hop_.done) break;
    Wait();
    if (hop_.done) break;
  }
  const size_t filled = hop_.target_filled;
  hop_.target = nullptr;
  hop_.target_capacity = hop_.target_filled = 0;
  if (filled > 0) return Result{HopResponse::ReadKind::kData, filled, Error()};
  if (hop_.Waiting() > 0) return Read(generation, buffer, capacity);
  if (hop_.result == CURLE_OK) return Result{HopResponse::ReadKind::kEnd, 0, Error()};
  if (hop_.result == CURLE_PARTIAL_FILE) {
    return Result{HopResponse::ReadKind::kError, 0, Error("unexpected EOF")};
  }
  return Result{HopResponse::ReadKind::kError, 0, Error(Cause())};
}

}  // namespace

std::unique_ptr<Transport> NewTransport() { return std::make_unique<CurlTransport>(); }

void StartHttp() { curl_global_init(CURL_GLOBAL_ALL); }

}  // namespace korval::http
