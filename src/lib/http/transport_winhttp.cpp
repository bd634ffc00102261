// The transport on Windows: the Windows HTTP API (WinHTTP), synchronous. Redirects and
// content decoding are switched off (the shared code does both); certificates are checked
// against the Windows certificate store; HTTP/2 is enabled where the system has it.
//
// Time limits, as near as WinHTTP allows: name resolution and the TCP connection each get
// the connect limit (WinHTTP times them apart, so together they may take up to twice as
// long); the TLS handshake is bounded by the send and receive limits, which are set to the
// TLS limit while WinHttpSendRequest connects, shakes hands and sends the request, and
// switched off before the answer is awaited. Every wait of the handshake is bounded, not
// the handshake as a whole.
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/transport.h"
#include "http/url.h"
#include "platform/win32_text.h"

namespace korval::http {
namespace {

#ifndef WINHTTP_OPTION_TCP_KEEPALIVE
#define WINHTTP_OPTION_TCP_KEEPALIVE 152
#endif
#ifndef WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL
#define WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL 133
#endif
#ifndef WINHTTP_OPTION_HTTP_PROTOCOL_USED
#define WINHTTP_OPTION_HTTP_PROTOCOL_USED 134
#endif
#ifndef WINHTTP_PROTOCOL_FLAG_HTTP2
#define WINHTTP_PROTOCOL_FLAG_HTTP2 0x1
#endif

using platform::Utf8;
using platform::Wide;

struct Handle {
  HINTERNET handle = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET h) : handle(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void Reset(HINTERNET h = nullptr) {
    if (handle != nullptr) WinHttpCloseHandle(handle);
    handle = h;
  }
};

// Where a request stood when it failed: the status callback follows it, so that a time
// limit and a certificate failure can be told apart by their cause.
struct Progress {
  std::atomic<bool> connected{false};     // TCP connection to the server (or proxy) is up
  std::atomic<bool> request_sent{false};  // TLS done, request on its way
  std::atomic<DWORD> secure_failure{0};   // WINHTTP_CALLBACK_STATUS_FLAG_* of a TLS failure
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* progress = reinterpret_cast<Progress*>(context);
  if (progress == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: progress->connected = true; break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: progress->request_sent = true; break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && length >= sizeof(DWORD)) {
        progress->secure_failure = *static_cast<DWORD*>(info);
      }
      break;
    default: break;
  }
}

// The short cause for a WinHTTP error, in the words the Linux build uses for the same
// failure. FormatMessage has no texts for these codes on every system, so they are ours.
std::string WinHttpCause(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "no such host";
    case ERROR_WINHTTP_TIMEOUT: return "i/o timeout";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset by peer";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "certificate signed by unknown authority";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "certificate is not valid for this host";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "certificate has been revoked";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "certificate revocation check failed";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "invalid certificate";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return "certificate not valid for this use";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS handshake failed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "malformed HTTP response";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "response headers too long";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported protocol scheme";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "operation cancelled";
    case ERROR_WINHTTP_LOGIN_FAILURE: return "proxy authentication failed";
    case ERROR_WINHTTP_RESEND_REQUEST: return "request must be sent again";
    case ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
    default: return fmt::format("WinHTTP error {}", code);
  }
}

// A TLS failure reported through the status callback: the most telling flag wins.
std::string SecureFailureCause(DWORD flags) {
  static constexpr struct {
    DWORD flag;
    DWORD code;
  } kCauses[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_CN_INVALID},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_REVOKED},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, ERROR_WINHTTP_SECURE_CERT_REV_FAILED},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, ERROR_WINHTTP_SECURE_INVALID_CERT},
  };
  for (const auto& cause : kCauses) {
    if (flags & cause.flag) return WinHttpCause(cause.code);
  }
  return WinHttpCause(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
}

// The cause of a failed send, with what the status callback saw.
std::string SendCause(DWORD code, const Progress& progress) {
  if (code == ERROR_WINHTTP_TIMEOUT) {
    if (!progress.connected) return "timeout while connecting";
    if (!progress.request_sent) return "TLS handshake timeout";
    return "timeout awaiting response headers";
  }
  if (code == ERROR_WINHTTP_SECURE_FAILURE && progress.secure_failure != 0) {
    return SecureFailureCause(progress.secure_failure);
  }
  return WinHttpCause(code);
}

std::wstring QueryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::wstring();
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::wstring();
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

// A WinHTTP session: one per proxy, since the proxy is a session setting that every
// system honours (Wine ignores it per request). Shared by the answers it produced, which
// may outlive the transport.
struct Session {
  Handle handle;
  std::wstring proxy;
};

class WinHttpResponse final : public HopResponse {
 public:
  WinHttpResponse(std::shared_ptr<Session> session, Handle&& connection, HINTERNET request,
                  std::unique_ptr<Progress> progress)
      : session_(std::move(session)), progress_(std::move(progress)) {
    connection_.handle = connection.handle;
    connection.handle = nullptr;
    request_.handle = request;
  }
  ~WinHttpResponse() override {
    // The request goes first: its callbacks point at our progress record.
    request_.Reset();
    connection_.Reset();
  }

  ReadResult Read(char* buffer, size_t capacity) override {
    ReadResult result;
    if (body_end == BodyEnd::kNoBody) return result;  // kEnd
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min(capacity, kMaxRead));
    if (!WinHttpReadData(request_.handle, buffer, wanted, &got)) {
      result.kind = ReadKind::kError;
      const DWORD code = GetLastError();
      // A connection that breaks mid-body is a body cut short.
      result.error = Error(code == ERROR_WINHTTP_CONNECTION_ERROR ? std::string("unexpected EOF")
                                                                  : WinHttpCause(code));
      return result;
    }
    if (got == 0) {
      // WinHTTP ends a body cut short without an error: compare with what was announced.
      if (announced_length >= 0 && received_ < announced_length) {
        result.kind = ReadKind::kError;
        result.error = Error("unexpected EOF");
      }
      return result;
    }
    received_ += got;
    result.kind = ReadKind::kData;
    result.size = got;
    return result;
  }

 private:
  std::shared_ptr<Session> session_;
  Handle connection_;
  Handle request_;
  std::unique_ptr<Progress> progress_;
  int64_t received_ = 0;
};

// Holds the connect and TLS limits of one request over WinHttpSendRequest: WinHTTP times
// name resolution and connection apart and has no limit of its own for the handshake,
// so a watchdog closes the request handle (which ends the blocking call) when the
// connection is not up within the connect limit, or the request not on its way within
// the TLS limit after that.
class Watchdog {
 public:
  Watchdog(HINTERNET request, const Progress& progress, std::chrono::milliseconds connect_limit,
           std::chrono::milliseconds tls_limit)
      : request_(request), progress_(progress), connect_(connect_limit), tls_(tls_limit) {
    if (connect_.count() > 0 || tls_.count() > 0) thread_ = std::thread([this] { Watch(); });
  }
  ~Watchdog() { Stop(); }

  // Ends the watch; true when the watchdog closed the request.
  bool Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }
  const std::string& cause() const { return cause_; }

 private:
  void Watch() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Clock::time_point connected_at{};
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      const auto now = Clock::now();
      if (progress_.request_sent) return;
      if (!progress_.connected) {
        if (connect_.count() > 0 && now - start >= connect_)
          return Fire("timeout while connecting");
      } else {
        if (connected_at == Clock::time_point{}) connected_at = now;
        if (tls_.count() > 0 && now - connected_at >= tls_) return Fire("TLS handshake timeout");
      }
      wake_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  void Fire(const char* cause) {
    cause_ = cause;
    fired_ = true;
    WinHttpCloseHandle(request_);
  }

  HINTERNET request_;
  const Progress& progress_;
  std::chrono::milliseconds connect_;
  std::chrono::milliseconds tls_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;
  std::string cause_;
  std::thread thread_;
};

struct CrackedUrl {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

bool CrackUrl(const std::string& url, CrackedUrl& out) {
  const std::wstring wide = Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP) {
    return false;
  }
  out.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (out.path.empty() || out.path[0] != L'/') out.path.insert(0, L"/");
  // The fragment never goes on the wire.
  const size_t hash = out.path.find(L'#');
  if (hash != std::wstring::npos) out.path.resize(hash);
  return true;
}

DWORD Millis(std::chrono::milliseconds limit) {
  // Zero means no limit, which is WinHTTP's 0 as well.
  return limit.count() <= 0 ? 0 : static_cast<DWORD>(limit.count());
}

// WinHTTP takes the proxy as a bare host:port ("" for none) and reaches it over plain
// HTTP only.
Error ProxyName(const HopRequest& request, std::wstring& out) {
  out.clear();
  if (!request.proxy) return Error();
  if (request.proxy->scheme != ProxyScheme::kHttp) {
    return Error(
        fmt::format("proxy {}: the Windows HTTP API reaches proxies over plain "
                    "HTTP only, not over {}",
                    ProxyRouteText(*request.proxy), ProxySchemeName(request.proxy->scheme)));
  }
  out = Wide(UrlHost(request.proxy->host) + ":" + std::to_string(request.proxy->port));
  return Error();
}

// A request on a connection of its own, set up and not yet sent.
struct OpenedRequest {
  Handle connection;
  Handle request;
  std::unique_ptr<Progress> progress;  // where the request's status callbacks report
};

// The options and header fields of `request` set on the opened request handle.
Error SetUpRequest(HINTERNET handle, const HopRequest& request) {
  // Redirects, cookies and the system's own authentication are the caller's business.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  if (request.tcp_keepalive) {
    // { on, idle time, interval } in milliseconds; not every system takes it.
    ULONG keepalive[3] = {1, 30000, 30000};
    WinHttpSetOption(handle, WINHTTP_OPTION_TCP_KEEPALIVE, keepalive, sizeof keepalive);
  }
  // WinHTTP's own limits for resolving and connecting, each; the watchdog holds the sum.
  // Waiting for the answer and reading the body have none.
  const int connect_limit = static_cast<int>(Millis(request.connect_limit));
  WinHttpSetTimeouts(handle, connect_limit, connect_limit, 0, 0);

  std::wstring headers;
  for (const auto& [name, value] : request.headers.fields()) {
    headers += Wide(name) + L": " + Wide(value) + L"\r\n";
  }
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(handle, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return Error(WinHttpCause(GetLastError()));
  }
  return Error();
}

Error OpenRequest(const Session& session, const CrackedUrl& url, const HopRequest& request,
                  OpenedRequest& out) {
  out.connection.Reset(WinHttpConnect(session.handle.handle, url.host.c_str(), url.port, 0));
  if (out.connection.handle == nullptr) return Error(WinHttpCause(GetLastError()));
  const std::wstring method = Wide(request.method);
  out.request.Reset(WinHttpOpenRequest(out.connection.handle, method.c_str(), url.path.c_str(),
                                       nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       url.https ? WINHTTP_FLAG_SECURE : 0));
  if (out.request.handle == nullptr) return Error(WinHttpCause(GetLastError()));
  out.progress = std::make_unique<Progress>();
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(out.progress.get());
  WinHttpSetOption(out.request.handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  return SetUpRequest(out.request.handle, request);
}

// Sends the opened request and waits for the answer's status. Proxy credentials go through
// the API: offered before the first send (the tunnel of an https request is set up inside
// it), and once more after a 407. A proxy's own 407 is never the server's answer.
Error SendThroughProxy(const HopRequest& request, OpenedRequest& opened, DWORD& status) {
  Handle& handle = opened.request;
  const bool through_proxy = request.proxy.has_value();
  const ProxyCredentials* credentials =
      through_proxy && request.proxy->credentials ? &*request.proxy->credentials : nullptr;
  const std::wstring user = credentials ? Wide(credentials->user) : std::wstring();
  const std::wstring password = credentials ? Wide(credentials->password) : std::wstring();
  if (credentials != nullptr) {
    WinHttpSetOption(handle.handle, WINHTTP_OPTION_PROXY_USERNAME,
                     const_cast<wchar_t*>(user.c_str()), static_cast<DWORD>(user.size()));
    WinHttpSetOption(handle.handle, WINHTTP_OPTION_PROXY_PASSWORD,
                     const_cast<wchar_t*>(password.c_str()), static_cast<DWORD>(password.size()));
  }
  bool credentials_sent = false;
  for (;;) {
    opened.progress->request_sent = false;
    Watchdog watchdog(handle.handle, *opened.progress, request.connect_limit, request.tls_limit);
    const bool sent = WinHttpSendRequest(handle.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                         WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    const DWORD code = sent ? 0 : GetLastError();
    if (watchdog.Stop()) {
      handle.handle = nullptr;  // closed by the watchdog
      return Error(watchdog.cause());
    }
    if (!sent) return Error(SendCause(code, *opened.progress));
    if (!WinHttpReceiveResponse(handle.handle, nullptr)) {
      return Error(SendCause(GetLastError(), *opened.progress));
    }
    DWORD size = sizeof status;
    WinHttpQueryHeaders(handle.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (status != 407 || !through_proxy) return Error();
    if (credentials == nullptr || credentials_sent) {
      return Error("proxy answered 407 Proxy Authentication Required");
    }
    if (!WinHttpSetCredentials(handle.handle, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                               user.c_str(), password.c_str(), nullptr)) {
      return Error(WinHttpCause(GetLastError()));
    }
    credentials_sent = true;
  }
}

HttpVersion VersionUsed(HINTERNET handle) {
  DWORD used = 0;
  DWORD size = sizeof used;
  if (WinHttpQueryOption(handle, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
      (used & WINHTTP_PROTOCOL_FLAG_HTTP2)) {
    return HttpVersion::k2;
  }
  const std::wstring text = QueryText(handle, WINHTTP_QUERY_VERSION);
  return text == L"HTTP/1.0"                        ? HttpVersion::k1_0
         : text == L"HTTP/1.1"                      ? HttpVersion::k1_1
         : text == L"HTTP/2" || text == L"HTTP/2.0" ? HttpVersion::k2
                                                    : HttpVersion::kUnknown;
}

// The answer to a request that has its status: the request's handles, its progress record
// and the session go with it.
std::unique_ptr<HopResponse> Answer(std::shared_ptr<Session> session, OpenedRequest& opened,
                                    std::string_view method, DWORD status) {
  HINTERNET handle = opened.request.handle;
  HeaderFields headers = ParseHeaderBlock(Utf8(QueryText(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF)));
  const HttpVersion version = VersionUsed(handle);
  auto answer = std::make_unique<WinHttpResponse>(std::move(session), std::move(opened.connection),
                                                  handle, std::move(opened.progress));
  opened.request.handle = nullptr;  // owned by the answer now
  answer->status = static_cast<int>(status);
  answer->version = version;
  answer->headers = std::move(headers);
  answer->announced_length = AnnouncedLength(answer->headers);
  answer->body_end = BodyEndOf(method, answer->status, version, answer->headers);
  return answer;
}

class WinHttpTransport final : public Transport {
 public:
  Error Send(const HopRequest& request, std::unique_ptr<HopResponse>& response) override {
    response.reset();
    CrackedUrl url;
    if (!CrackUrl(request.url, url)) return Error("unsupported URL");
    std::wstring proxy;
    if (Error err = ProxyName(request, proxy)) return err;
    std::shared_ptr<Session> session = SessionFor(proxy);
    if (session->handle.handle == nullptr) return Error(WinHttpCause(GetLastError()));

    OpenedRequest opened;
    if (Error err = OpenRequest(*session, url, request, opened)) return err;
    DWORD status = 0;
    if (Error err = SendThroughProxy(request, opened, status)) return err;
    response = Answer(std::move(session), opened, request.method, status);
    return Error();
  }

 private:
  std::shared_ptr<Session> SessionFor(const std::wstring& proxy) {
    for (const std::shared_ptr<Session>& session : sessions_) {
      if (session->proxy == proxy) return session;
    }
    auto session = std::make_shared<Session>();
    session->proxy = proxy;
    // No agent: the caller's User-Agent header is the only one. Never the system's proxy
    // settings: ours was chosen from the environment.
    session->handle.Reset(WinHttpOpen(
        nullptr, proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
        proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    if (session->handle.handle == nullptr) return session;
    DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(session->handle.handle, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols,
                     sizeof protocols);  // refused before Windows 10: HTTP/1.1 then
    WinHttpSetStatusCallback(session->handle.handle, OnStatus,
                             WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                 WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                             0);
    sessions_.push_back(session);
    return session;
  }

  std::vector<std::shared_ptr<Session>> sessions_;
};

}  // namespace

std::unique_ptr<Transport> NewTransport() { return std::make_unique<WinHttpTransport>(); }

void StartHttp() {}

}  // namespace korval::http
