// nginx as a real peer for transfer tests and benchmarks: HTTPS on 127.0.0.1 (TLS 1.2 and
// 1.3) with HTTP/2 and gzip, serving a directory with nginx's own Accept-Ranges, Range and
// Last-Modified.
// Runs in the foreground from a fresh temporary prefix (configuration, certificates from
// the harness's test CA, logs) and is stopped in the destructor.
//
//   NginxServer nginx;
//   setenv("SSL_CERT_FILE", nginx.CaFile().c_str(), 1);
//   WriteFile(nginx.DocRoot() + "/f.bin", ...);
//   ... fetch nginx.Url("/f.bin") ...       // "/slow/..." is served at 32 KiB/s after a first 32 KiB
//   nginx.AccessLog()                        // "GET /f.bin HTTP/2.0 200 \"-\"" per request
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korval::testing {

// A loopback port that nothing listens on at the moment.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  NginxServer() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korval-nginx-XXXXXX";
    if (!mkdtemp(pattern.data())) Fail("mkdtemp failed");
    prefix_ = pattern;
    std::filesystem::create_directories(DocRoot() + "/slow");
    MakeCertificates();
    // A port picked by the system may be taken again before nginx binds it: retry.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) TryStart();
    if (pid_ <= 0) Fail("nginx did not start; see " + prefix_ + "/error.log");
  }

  ~NginxServer() {
    if (pid_ > 0) Stop();
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }

  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string DocRoot() const { return prefix_ + "/www"; }
  std::string CaFile() const { return prefix_ + "/ca.pem"; }

  // One line per finished request: method, URI, protocol, status, quoted Range header.
  std::vector<std::string> AccessLog() const {
    std::vector<std::string> lines;
    std::ifstream in(prefix_ + "/access.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // nginx writes a request's line when it has finished sending: wait up to 10 s for `n`.
  std::vector<std::string> AwaitAccessLog(size_t n) const {
    for (int i = 0; i < 200; ++i) {
      auto lines = AccessLog();
      if (lines.size() >= n) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return AccessLog();
  }

 private:
  [[noreturn]] static void Fail(const std::string& what) {
    throw std::runtime_error("nginx server: " + what);
  }

  // The harness's own test CA code makes ca.pem, server.pem and server.key.
  void MakeCertificates() {
    const std::string command = std::string(KORVAL_PYTHON) +
                                " -c 'import sys; sys.path.insert(0, \"" + KORVAL_TEST_HARNESS_DIR +
                                "\"); import korval_harness; " + "korval_harness.TestCA(\"" +
                                prefix_ + "\")'";
    if (std::system(command.c_str()) != 0) Fail("could not make certificates");
  }

  void WriteConfig() const {
    std::ofstream conf(prefix_ + "/nginx.conf", std::ios::trunc);
    const std::string& p = prefix_;
    conf << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << "pid " << p << "/nginx.pid;\n"
         << "error_log " << p << "/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format korval '$request_method $uri $server_protocol $status \"$http_range\"';\n"
         << "  access_log " << p << "/access.log korval;\n"
         << "  client_body_temp_path " << p << "/tmp-body;\n"
         << "  proxy_temp_path " << p << "/tmp-proxy;\n"
         << "  fastcgi_temp_path " << p << "/tmp-fastcgi;\n"
         << "  uwsgi_temp_path " << p << "/tmp-uwsgi;\n"
         << "  scgi_temp_path " << p << "/tmp-scgi;\n"
         << "  types { text/plain txt; application/octet-stream bin rbf; }\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  gzip on;\n"
         << "  gzip_types text/plain;\n"
         << "  gzip_min_length 1;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
         << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
         << "    ssl_certificate " << p << "/server.pem;\n"
         << "    ssl_certificate_key " << p << "/server.key;\n"
         << "    root " << DocRoot() << ";\n"
         << "    location /slow/ { limit_rate 32k; }\n"
         << "  }\n"
         << "}\n";
  }

  void TryStart() {
    port_ = FreeLoopbackPort();
    WriteConfig();
    std::filesystem::remove(prefix_ + "/nginx.pid");
    const std::string conf = prefix_ + "/nginx.conf";
    const std::string early_log = prefix_ + "/error.log";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) Fail("fork failed");
    if (pid == 0) {
      // nginx goes with the test: a test stopped short (a sanitizer's report) leaves no
      // server behind holding the test's output open, which ctest would wait on.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      execl(kBinary, "nginx", "-p", prefix_.c_str(), "-c", conf.c_str(), "-e", early_log.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready when nginx has bound its port (it writes the pid file after that) and the port
    // accepts connections; gone when nginx exited (port taken).
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      if (std::filesystem::exists(prefix_ + "/nginx.pid") && Accepts()) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  bool Accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

  void Stop() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  std::string prefix_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace korval::testing
