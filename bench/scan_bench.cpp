// Scan of a card of 100,000 files in 1,000 directories against `find ROOT -type f` on the
// same tree, warm cache, best of five runs each. find lists names only; the scan also needs
// every file's modification time, one stat per file, so a second baseline has find print
// the times too (`-printf '%T@ %p\n'`).
// cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAL_BENCH=ON && ninja -C build/bench scan_bench && build/bench/bench/scan_bench
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/core.h>

#include "file/scan.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 1000;
constexpr int kFilesPerDirectory = 100;
constexpr int kRuns = 5;

// The card: games/dNNN/Core-NNN_rNN.rbf, 100 files in each of 1,000 directories.
std::string MakeCard() {
  std::string root = (fs::temp_directory_path() / "korval-scan-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return {};
  for (int d = 0; d < kDirectories; ++d) {
    const std::string dir = fmt::format("{}/games/d{:03}", root, d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      const std::string file = fmt::format("{}/Core-{:03}_r{:02}.rbf", dir, d, f);
      const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) return {};
      close(fd);
    }
  }
  return root;
}

double BestSeconds(const std::function<bool()>& run) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string root = MakeCard();
  if (root.empty()) {
    std::fprintf(stderr, "cannot build the card\n");
    return 1;
  }
  size_t entries = 0;
  const double scan = BestSeconds([&] {
    korval::file::Catalog catalog;
    if (korval::Error err = korval::file::GetLocalCatalog(root, "", 0, catalog)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return false;
    }
    entries = catalog.size();
    return true;
  });
  const std::string find_command = fmt::format("find '{}' -type f > /dev/null", root);
  const double find = BestSeconds([&] { return std::system(find_command.c_str()) == 0; });
  const std::string find_times_command =
      fmt::format("find '{}' -type f -printf '%T@ %p\\n' > /dev/null", root);
  const double find_times =
      BestSeconds([&] { return std::system(find_times_command.c_str()) == 0; });
  fs::remove_all(root);
  if (scan < 0 || find < 0 || find_times < 0) return 1;

  fmt::print("files: {} in {} directories, best of {} runs\n", entries, kDirectories, kRuns);
  fmt::print("GetLocalCatalog: {:.3f} s\n", scan);
  fmt::print("find -type f:    {:.3f} s\n", find);
  fmt::print("find -printf %T@: {:.3f} s\n", find_times);
  fmt::print("ratio scan/find: {:.2f}\n", scan / find);
  fmt::print("ratio scan/find with times: {:.2f}\n", scan / find_times);
  return 0;
}
