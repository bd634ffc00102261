// One hop of HTTP: a request goes out, one answer comes back. A transport never follows
// redirects and never decodes a content coding; the redirect chain, gzip, the transfer
// decisions and the error texts live above it, once, for every backend (libcurl on
// Linux, WinHTTP on Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_source.h"
#include "base/error.h"
#include "http/proxy.h"

namespace korval::http {

enum class HttpVersion { kUnknown, k1_0, k1_1, k2, k3 };

// Header fields in the order they came; names are matched without regard to letter case,
// values are kept as sent, without the blanks around them and the line end.
class HeaderFields {
 public:
  void Add(std::string name, std::string value);
  // One line of a header block as it came, line end included or not: "Name: value" adds a
  // field; a folded line (one that begins with a blank) continues the value of the field
  // before it, after one space; a line without a name is ignored.
  void AddLine(std::string_view line);
  // The value of the first field with this name, when there is one.
  std::optional<std::string_view> Find(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The header fields of a whole header block, the status line first (it is skipped).
HeaderFields ParseHeaderBlock(std::string_view block);

// How the end of an answer's body is told.
enum class BodyEnd {
  kNoBody,           // an answer to HEAD, a 1xx, 204 or 304: no body at all
  kLength,           // the announced length ("Content-Length")
  kLastChunk,        // the chunked coding's last chunk
  kStreamEnd,        // the end of an HTTP/2 or HTTP/3 stream
  kConnectionClose,  // nothing but the server closing the connection, which a cut looks like
};

// The one rule for every backend: how the body of the answer to `method` ends, from the
// answer's status, version and header fields. The transfer codings are read without
// regard to letter case; chunked counts when it is the last one applied.
BodyEnd BodyEndOf(std::string_view method, int status, HttpVersion version,
                  const HeaderFields& headers);

// The members of every "Content-Length" field in order: a field may hold a list ("42, 42"),
// each member without the blanks around it; an empty member is kept as "".
std::vector<std::string_view> ContentLengthMembers(const HeaderFields& headers);

// Whether every member of the "Content-Length" fields reads as a length: digits alone, of
// a number a signed 64-bit integer holds (an empty member says nothing). An answer whose
// length cannot be read has no framing one can trust, whatever else frames its body.
bool ContentLengthReadable(const HeaderFields& headers);

// The body length the answer announced: its "Content-Length" (every value the same), -1
// when it announced none or none that can be read, or when a transfer coding frames
// the body instead.
int64_t AnnouncedLength(const HeaderFields& headers);

struct HopRequest {
  std::string method;  // "GET" or "HEAD"
  std::string url;
  HeaderFields headers;             // sent as given (User-Agent, Range, Accept-Encoding, Referer)
  std::optional<ProxyRoute> proxy;  // nullopt: a direct connection
  // Zero means no limit. The document requests limit name resolution plus TCP connect,
  // and the TLS handshake; transfers limit nothing.
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds tls_limit{0};
  bool tcp_keepalive = false;  // probes every 30 s (document requests)
};

// One answer. Its body is read in pieces on whichever thread holds the answer.
class HopResponse : public ByteSource {
 public:
  static constexpr size_t kMaxRead = 32768;

  int status = 0;
  HttpVersion version = HttpVersion::kUnknown;
  HeaderFields headers;
  // The length the answer announced (AnnouncedLength), -1 when it announced none.
  int64_t announced_length = -1;
  // How the end of the body is told (BodyEndOf).
  BodyEnd body_end = BodyEnd::kConnectionClose;

  // Reads up to min(capacity, kMaxRead) bytes of the body as it arrives (never decoded).
  // An error is the cause in plain words, "unexpected EOF" when the body stopped short of
  // its announced length or framing.
  ReadResult Read(char* buffer, size_t capacity) override = 0;
  // Whether the rest of the body (or the error that ends it) is held here already, so
  // that reading it to its end never waits for the network. False when unknown.
  virtual bool Arrived() const { return false; }
  // Whether a body that read to its end ended by its own framing (no body, length met,
  // last chunk, stream end) rather than by the server closing the connection.
  bool ended_by_framing() const { return body_end != BodyEnd::kConnectionClose; }
};

// Performs hops on one connection set of its own. A transport is used by one thread at a
// time; the body of its latest answer may be read on another thread.
class Transport {
 public:
  virtual ~Transport() = default;
  // On failure the error is the cause alone ("connection refused", "certificate signed by
  // unknown authority", ...); the caller turns it into `Method "URL": cause`.
  virtual Error Send(const HopRequest& request, std::unique_ptr<HopResponse>& response) = 0;
};

// The platform's transport: a fresh connection set per object, never shared.
std::unique_ptr<Transport> NewTransport();

// One-time start-up of the HTTP library, before any thread starts.
void StartHttp();

}  // namespace korval::http
