// A fresh directory under the system's temporary folder for one test, removed with
// everything in it afterwards; portable, so that the tests using it run under Wine too.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace korval::testing {

class TempDirectory {
 public:
  TempDirectory() {
    const std::string name =
        "korval-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
        "-" + std::to_string(std::random_device()());
    path_ = (std::filesystem::temp_directory_path() / name).string();
    std::filesystem::create_directory(path_);
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace korval::testing
