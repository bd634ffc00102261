#include "client/http.h"

#include <utility>

#include "build_config.h"
#include "client/gzip_body.h"
#include "client/redirect.h"
#include "client/transport.h"

namespace korval::client {

struct DocumentClient::State {
  Limits limits;
  // Kept for the whole run, so that idle connections are reused.
  std::unique_ptr<Transport> transport = NewTransport();
};

DocumentClient::DocumentClient(Limits limits) : state_(std::make_unique<State>()) {
  state_->limits = limits;
}

DocumentClient::DocumentClient() : DocumentClient(Limits{}) {}

DocumentClient::~DocumentClient() = default;

Error DocumentClient::Get(const std::string& url, Document& out) {
  out = Document{};
  ChainRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.Add("User-Agent", std::string("korval-updater/") + build::kVersion);
  request.headers.Add("Accept-Encoding", "gzip");
  request.connect_limit = state_->limits.connect;
  request.tls_limit = state_->limits.tls;
  request.tcp_keepalive = true;
  ChainAnswer answer;
  if (Error err = FollowRedirects(*state_->transport, request, answer)) return err;

  // The answer arrived: whatever its status, its body is the document.
  BodyReader body(*answer.response, IsGzipCoded(*answer.response));
  for (;;) {
    const size_t had = out.body.size();
    out.body.resize(had + HopResponse::kMaxRead);
    const HopResponse::ReadResult r = body.Read(out.body.data() + had, HopResponse::kMaxRead);
    out.body.resize(had + (r.kind == HopResponse::ReadKind::kData ? r.size : 0));
    if (r.kind == HopResponse::ReadKind::kEnd) break;
    if (r.kind == HopResponse::ReadKind::kError) {
      // The decoder of the caller sees what came; this says why it stopped.
      out.read_error = r.error;
      break;
    }
  }
  return Error();
}

Error FetchDocument(const std::string& url, Document& out) {
  static DocumentClient client;
  return client.Get(url, out);
}

}  // namespace korval::client
