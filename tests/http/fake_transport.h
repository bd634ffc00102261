// A transport with scripted answers, for the rules above the transport: every hop is
// recorded, and each URL answers as its script says.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/transport.h"

namespace korval::testing {

struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string send_error;  // Send fails with this cause
  std::string read_error;  // the body breaks off with this cause after `body`
  bool framed = true;      // ended by its own framing (else by the connection's close)
  http::HttpVersion version = http::HttpVersion::k1_1;
  int64_t announced_length = -2;  // -2: the body's size
  size_t piece = 5000;            // the most one Read hands out
};

inline FakeAnswer Answer(int status, std::string body = "") {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

class FakeResponse : public http::HopResponse {
 public:
  explicit FakeResponse(FakeAnswer answer) : answer_(std::move(answer)) {
    status = answer_.status;
    version = answer_.version;
    for (const auto& [name, value] : answer_.headers) headers.Add(name, value);
    announced_length = answer_.announced_length == -2 ? static_cast<int64_t>(answer_.body.size())
                                                      : answer_.announced_length;
    body_end = answer_.framed ? http::BodyEnd::kLength : http::BodyEnd::kConnectionClose;
  }
  ReadResult Read(char* buffer, size_t capacity) override {
    const size_t n = std::min({capacity, kMaxRead, answer_.piece, answer_.body.size() - at_});
    if (n > 0) {
      std::memcpy(buffer, answer_.body.data() + at_, n);
      at_ += n;
      return {ReadKind::kData, n, Error()};
    }
    if (!answer_.read_error.empty()) return {ReadKind::kError, 0, Error(answer_.read_error)};
    return {ReadKind::kEnd, 0, Error()};
  }

 private:
  FakeAnswer answer_;
  size_t at_ = 0;
};

class FakeTransport : public http::Transport {
 public:
  // Answers for "METHOD URL RANGE" (a request with a Range header), else "METHOD URL",
  // else "URL"; anything else gets a 404.
  std::map<std::string, FakeAnswer> script;
  std::vector<http::HopRequest> sent;

  Error Send(const http::HopRequest& request,
             std::unique_ptr<http::HopResponse>& response) override {
    sent.push_back(request);
    auto it = script.end();
    if (auto range = request.headers.Find("Range"))
      it = script.find(request.method + " " + request.url + " " + std::string(*range));
    if (it == script.end()) it = script.find(request.method + " " + request.url);
    if (it == script.end()) it = script.find(request.url);
    FakeAnswer answer = it != script.end() ? it->second : Answer(404, "not found");
    if (!answer.send_error.empty()) return Error(answer.send_error);
    if (answer.announced_length == -2)
      answer.announced_length = static_cast<int64_t>(answer.body.size());
    if (request.method == "HEAD") answer.body.clear();
    response = std::make_unique<FakeResponse>(std::move(answer));
    return Error();
  }

  // The URLs sent, in order, each "METHOD URL".
  std::vector<std::string> Hops() const {
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.method + " " + r.url);
    return out;
  }
};

}  // namespace korval::testing
