// Shared by the transfer and download tests: one local update server per test program,
// a fresh temporary directory per test, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/test_server.h"

namespace korval::testing {

// Bytes that differ from position to position, so that a misplaced byte shows.
inline std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

inline unsigned Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Access and modification time, whole seconds.
inline std::pair<int64_t, int64_t> Times(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_atim.tv_sec, st.st_mtim.tv_sec};
}

inline void SetTimes(const std::string& path, int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class TransferFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestServer>();
    setenv("SSL_CERT_FILE", server_->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    umask(022);
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korval-transfer-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/src");
    server_->ClearRequests();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file the server serves; `name` under the test's source directory.
  std::string Source(const std::string& name, const std::string& content) const {
    const std::string path = dir_ + "/src/" + name;
    WriteFile(path, content);
    return path;
  }

  // The requests that reached the server, as "METHOD PATH" plus " RANGE" when present.
  static std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) {
      std::string line = r.method + " " + r.path;
      if (auto it = r.headers.find("range"); it != r.headers.end()) line += " " + it->second;
      out.push_back(line);
    }
    return out;
  }

  static inline std::unique_ptr<TestServer> server_;
  std::string dir_;
};

}  // namespace korval::testing
