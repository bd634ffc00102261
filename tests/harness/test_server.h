// The local update server for GoogleTest programs: runs korval_harness.py in standalone
// mode in a fresh temporary directory (HTTPS server, plain HTTP server and CONNECT proxy
// on 127.0.0.1) and stops it in the destructor. The harness also stops by itself when
// this process goes away, because its standard input reaches EOF.
//
//   TestServer server;
//   setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
//   server.SetRoutes(R"({"/api/arch": {"body": "[\"a\"]"}})");
//   ... fetch server.Url("/api/arch") ...
//   server.Requests()  // what reached the servers, in order
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_config.h"

namespace korval::testing {

struct HarnessRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string http_version;
  std::string peer;  // the client's address:port: one value per connection
};

class TestServer {
 public:
  struct Options {
    std::string proxy_auth;          // "user:password": the proxy answers 407 without it
    std::vector<std::string> hosts;  // certificate names; default: the build's server host
  };

  TestServer() : TestServer(Options{}) {}
  explicit TestServer(Options options) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korval-harness-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) Fail("mkdtemp failed");
    dir_ = buffer.data();
    if (options.hosts.empty()) options.hosts.push_back(BuildHost());
    Start(options);
  }

  ~TestServer() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // A server that does not stop within 20 s is killed: a test never hangs on it.
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Replaces every route (a JSON object: exact path -> what to answer, see README.md).
  void SetRoutes(const std::string& json) const {
    const std::string tmp = dir_ + "/routes.json.tmp";
    { std::ofstream(tmp, std::ios::binary | std::ios::trunc) << json; }
    std::filesystem::rename(tmp, dir_ + "/routes.json");
  }

  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server_port_) + std::string(path);
  }
  // The plain-HTTP server; it shares the routes.
  std::string PlainUrl(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(plain_port_) + std::string(path);
  }
  int ServerPort() const { return server_port_; }
  int PlainPort() const { return plain_port_; }
  int ProxyPort() const { return proxy_port_; }
  std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  const std::string& Dir() const { return dir_; }

  // Every request the HTTPS and plain servers received so far, in order.
  std::vector<HarnessRequest> Requests() const {
    std::vector<HarnessRequest> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(ParseRequest(line));
    }
    return out;
  }
  void ClearRequests() const { std::ofstream(dir_ + "/requests.jsonl", std::ios::trunc); }

  // The host of the build's server base URL ("update.korval.invalid").
  static std::string BuildHost() {
    std::string_view url = korval::build::kServerUrl;
    if (auto p = url.find("://"); p != url.npos) url.remove_prefix(p + 3);
    return std::string(url.substr(0, url.find_first_of(":/")));
  }

 private:
  [[noreturn]] static void Fail(const std::string& what) {
    throw std::runtime_error("test server: " + what);
  }

  void Start(const Options& options) {
    std::vector<std::string> args = {KORVAL_PYTHON, KORVAL_TEST_HARNESS_DIR "/korval_harness.py",
                                     "--dir", dir_};
    for (const auto& host : options.hosts) {
      args.push_back("--host");
      args.push_back(host);
    }
    if (!options.proxy_auth.empty()) {
      args.push_back("--proxy-auth");
      args.push_back(options.proxy_auth);
    }
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) Fail("pipe failed");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) Fail("fork failed");
    if (pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    const std::string line = ReadReadyLine(out_pipe[0]);
    close(out_pipe[0]);
    if (std::sscanf(line.c_str(), "READY %d %d", &server_port_, &proxy_port_) != 2) {
      Fail("no READY line (got \"" + line + "\")");
    }
    std::ifstream ports(dir_ + "/ports.json");
    std::string text((std::istreambuf_iterator<char>(ports)), {});
    if (auto p = text.find("\"plain\":"); p != text.npos) plain_port_ = std::atoi(&text[p + 8]);
  }

  // Waits up to 60 s (the certificates are made on first start).
  static std::string ReadReadyLine(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c[256];
      const ssize_t n = read(fd, c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  // One line of requests.jsonl: string members and one object of string members.
  static HarnessRequest ParseRequest(const std::string& line) {
    HarnessRequest r;
    size_t i = 0;
    auto skip = [&] {
      while (i < line.size() && (line[i] == ' ' || line[i] == ',' || line[i] == ':')) ++i;
    };
    auto text = [&] {
      std::string s;
      ++i;  // opening quote
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) {
          const char e = line[++i];
          if (e == 'u' && i + 4 < line.size()) {
            const long cp = std::strtol(line.substr(i + 1, 4).c_str(), nullptr, 16);
            s += cp < 0x80 ? static_cast<char>(cp) : '?';
            i += 4;
          } else {
            s += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
          }
        } else {
          s += line[i];
        }
        ++i;
      }
      ++i;  // closing quote
      return s;
    };
    auto object = [&](auto&& on_member) {
      ++i;  // {
      for (skip(); i < line.size() && line[i] == '"'; skip()) {
        const std::string key = text();
        skip();
        on_member(key);
      }
      ++i;  // }
    };
    object([&](const std::string& key) {
      if (line[i] == '{') {
        object([&](const std::string& name) { r.headers[name] = text(); });
        return;
      }
      const std::string value = text();
      if (key == "method") r.method = value;
      if (key == "path") r.path = value;
      if (key == "http_version") r.http_version = value;
      if (key == "peer") r.peer = value;
    });
    return r;
  }

  std::string dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int server_port_ = 0;
  int proxy_port_ = 0;
  int plain_port_ = 0;
};

}  // namespace korval::testing
