// The document client: GET requests for the server's JSON documents, over one transport
// kept for the client's life so that idle connections are reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/byte_source.h"
#include "base/error.h"
#include "http/transport.h"

namespace korval::http {

// Reads a document's body as it arrives (content coding removed) and says how that went.
using BodyConsumer = std::function<Error(ByteSource& body)>;

// The most bytes of a document's body, content coding removed, that a client reads: a
// longer body reads as one that breaks off there, with the error
// "document larger than N bytes".
inline constexpr uint64_t kMaxDocumentBytes = uint64_t{1} << 30;

// What one GET brought back when an answer arrived. Its status and headers are never
// looked at.
struct Document {
  std::string body;  // the final answer's body, content coding removed
  // Set when the body broke off part-way ("unexpected EOF" for a short body): the
  // decoder's own EOF errors give way to it, because the body held less than was sent.
  Error read_error;
};

class DocumentClient {
 public:
  struct Limits {
    std::chrono::milliseconds connect{30000};  // name resolution + TCP connection
    std::chrono::milliseconds tls{10000};      // TLS handshake
    uint64_t document_bytes = kMaxDocumentBytes;
  };

  // Over the platform's transport (NewTransport).
  DocumentClient();
  explicit DocumentClient(Limits limits);
  // Over the given transport, e.g. a scripted one in tests.
  explicit DocumentClient(std::unique_ptr<Transport> transport);
  DocumentClient(std::unique_ptr<Transport> transport, Limits limits);
  ~DocumentClient();
  DocumentClient(const DocumentClient&) = delete;
  DocumentClient& operator=(const DocumentClient&) = delete;

  // GET `url`, following redirects, with no User-Agent of the program's own (the HTTP
  // library's default, which is none). When no answer was obtained the error reads
  // `Get "URL": cause`; nothing is printed and nothing is retried.
  Error Get(const std::string& url, Document& out);
  // The same, handing the body to `consume` while it arrives, so that it is never held
  // whole: returns the request's error when no answer came, else what `consume`
  // returned. A body that breaks off makes the source report the read error; whatever
  // `consume` leaves unread is discarded.
  Error Get(const std::string& url, const BodyConsumer& consume);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide document client over the platform's transport (created on first use).
DocumentClient& SharedDocumentClient();
// The same as SharedDocumentClient().Get.
Error FetchDocument(const std::string& url, Document& out);
Error FetchDocument(const std::string& url, const BodyConsumer& consume);

}  // namespace korval::http
