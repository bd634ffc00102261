// A fresh directory below the system's temporary directory, removed with all it holds
// when the object goes; portable, for the tests that run under Wine too.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace korval::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    do {
      path_ = (std::filesystem::temp_directory_path() /
               ("korval-test-" + std::to_string(random()) + std::to_string(random())))
                  .generic_string();
    } while (!std::filesystem::create_directory(path_));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to the file at `relative`, making its directories.
  void Write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

}  // namespace korval::testing
