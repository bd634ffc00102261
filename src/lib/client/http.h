// The document client: GET requests for the server's JSON documents, over one transport
// kept for the whole run so that idle connections are reused.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace korval::client {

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
  };

  explicit DocumentClient(Limits limits);
  DocumentClient();
  ~DocumentClient();
  DocumentClient(const DocumentClient&) = delete;
  DocumentClient& operator=(const DocumentClient&) = delete;

  // GET `url`, following redirects. When no answer was obtained the error reads
  // `Get "URL": cause`; nothing is printed and nothing is retried.
  Error Get(const std::string& url, Document& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide document client (created on first use).
Error FetchDocument(const std::string& url, Document& out);

}  // namespace korval::client
