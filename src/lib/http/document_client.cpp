/*
 * Performs a GET through the redirect chain and hands the final body to a callback as a stream.
 * Bytes pass from the transport's response through a BodyReader, which inflates them when the
 * answer is gzip-coded, then through a BoundedBody, which counts what comes out. The overload that
 * fills a Document is itself such a callback, and the free functions share one client. The
 * response and both readers live in the frame of the streaming Get, so a callback must not keep
 * the source after it returns.
 */
#include "http/document_client.h"

#include <fmt/format.h>

#include <utility>

#include "http/gzip_body.h"
#include "http/redirect.h"
#include "http/transport.h"

namespace korval::http {
namespace {

// A body that breaks off once more than `limit` bytes have come: a document that never
// ends ends all the same.
class BoundedBody final : public ByteSource {
 public:
  BoundedBody(ByteSource& body, uint64_t limit) : body_(body), limit_(limit) {}

  ReadResult Read(char* buffer, size_t capacity) override {
    // The count lasts across calls, so once over the limit later reads fail too, without touching
    // the wrapped body.
    if (read_ > limit_) return TooLarge();
    ReadResult r = body_.Read(buffer, capacity);
    if (r.kind != ReadKind::kData) return r;
    read_ += r.size;
    // The chunk that crosses the limit is dropped whole: with a limit of 10 and chunks of 6, the
    // first 6 bytes are delivered and the second read is the error. Exactly 10 bytes still pass.
    return read_ > limit_ ? TooLarge() : r;
  }

 private:
  ReadResult TooLarge() const {
    return ReadResult{ReadKind::kError, 0,
                      Error(fmt::format("document larger than {} bytes", limit_))};
  }

  ByteSource& body_;
  const uint64_t limit_;
  uint64_t read_ = 0;
};

}  // namespace

struct DocumentClient::State {
  Limits limits;
  // Kept for the client's life, so that idle connections are reused.
  std::unique_ptr<Transport> transport;
};

DocumentClient::DocumentClient() : DocumentClient(NewTransport(), Limits{}) {}

DocumentClient::DocumentClient(Limits limits) : DocumentClient(NewTransport(), limits) {}

DocumentClient::DocumentClient(std::unique_ptr<Transport> transport)
    : DocumentClient(std::move(transport), Limits{}) {}

DocumentClient::DocumentClient(std::unique_ptr<Transport> transport, Limits limits)
    : state_(std::make_unique<State>(State{limits, std::move(transport)})) {}

DocumentClient::~DocumentClient() = default;

Error DocumentClient::Get(const std::string& url, const BodyConsumer& consume) {
  ChainRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.Add("Accept-Encoding", "gzip");
  request.connect_limit = state_->limits.connect;
  request.tls_limit = state_->limits.tls;
  request.tcp_keepalive = true;
  ChainAnswer answer;
  if (Error err = FollowRedirects(*state_->transport, request, answer)) return err;

  // The answer arrived: whatever its status, its body is the document.
  BodyReader decoded(*answer.response, IsGzipCoded(*answer.response));
  // The bound wraps the decoder, not the raw response, so it counts inflated bytes: a small coded
  // body cannot grow past it.
  BoundedBody body(decoded, state_->limits.document_bytes);
  return consume(body);
}

Error DocumentClient::Get(const std::string& url, Document& out) {
  out = Document{};
  return Get(url, [&out](ByteSource& body) {
    for (;;) {
      const size_t had = out.body.size();
      // Grown before the read and cut back after it, so the end or an error removes only the
      // unused room and keeps the earlier bytes.
      out.body.resize(had + HopResponse::kMaxRead);
      ByteSource::ReadResult r = body.Read(out.body.data() + had, HopResponse::kMaxRead);
      out.body.resize(had + (r.kind == ByteSource::ReadKind::kData ? r.size : 0));
      if (r.kind == ByteSource::ReadKind::kEnd) break;
      if (r.kind == ByteSource::ReadKind::kError) {
        // The decoder of the caller sees what came; this says why it stopped.
        out.read_error = std::move(r.error);
        break;
      }
    }
    // A body that broke off still counts as success here, so callers have to look at read_error as
    // well.
    return Error();
  });
}

DocumentClient& SharedDocumentClient() {
  static DocumentClient client;
  return client;
}

Error FetchDocument(const std::string& url, Document& out) {
  return SharedDocumentClient().Get(url, out);
}

Error FetchDocument(const std::string& url, const BodyConsumer& consume) {
  return SharedDocumentClient().Get(url, consume);
}

}  // namespace korval::http
