// Download of one large file from a local nginx over HTTPS (HTTP/2) against
// `curl -s -o FILE --cacert CA URL` of the same URL (and against that followed by
// `sync -f FILE`, since a download commits its file to the device before it is done),
// alternating, three runs each: wall
// time ratio (median against median, after one unmeasured warm-up fetch) and our peak resident memory, measured in a child
// process of its own for a 64 MiB and a 1 GiB file, which shows it does not grow with the
// file. The served files are sparse; every copy is deleted after its run.
// cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAL_BENCH=ON -DKORVAL_TESTS=OFF && ninja -C build/bench download_bench && build/bench/bench/download_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "update/download.h"
#include "http/transport.h"

namespace {

std::string HarnessDir() {
  return (std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "harness").string();
}

}  // namespace

#define KORVAL_PYTHON "python3"
#define KORVAL_TEST_HARNESS_DIR HarnessDir()
#include "../tests/harness/nginx_server.h"

extern char** environ;

namespace {

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs a program with stdout on /dev/null; its wall time and its own peak RSS.
Run Measure(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return {wall.count(), usage.ru_maxrss};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Compare(korval::testing::NginxServer& nginx, const std::string& self, int64_t size, int runs) {
  const std::string name = fmt::format("big-{}.bin", size);
  const std::string served = nginx.DocRoot() + "/" + name;
  { std::ofstream(served, std::ios::binary); }
  std::filesystem::resize_file(served, static_cast<uintmax_t>(size));
  const std::string url = nginx.Url("/" + name);
  const std::string copy = nginx.DocRoot() + "/../copy.bin";

  // One unmeasured fetch first, so that neither side pays for the server's first read.
  Measure({"/usr/bin/curl", "-s", "-o", "/dev/null", "--cacert", nginx.CaFile(), url});
  std::vector<double> ours, curl, curl_synced;
  long peak = 0, curl_peak = 0;
  for (int i = 0; i < runs; ++i) {
    const Run a = Measure({self, "--fetch", url, copy});
    if (std::filesystem::file_size(copy) != static_cast<uintmax_t>(size)) {
      throw std::runtime_error("incomplete copy");
    }
    std::filesystem::remove(copy);
    const Run b = Measure({"/usr/bin/curl", "-s", "-o", copy, "--cacert", nginx.CaFile(), url});
    // The same durability as ours: the download commits the file (syncfs) before it is
    // done, curl -o does not.
    const Run c = Measure({"/usr/bin/sync", "-f", copy});
    std::filesystem::remove(copy);
    ours.push_back(a.seconds);
    curl.push_back(b.seconds);
    curl_synced.push_back(b.seconds + c.seconds);
    peak = std::max(peak, a.peak_kib);
    curl_peak = std::max(curl_peak, b.peak_kib);
    fmt::print("  run {}: Download {:.3f} s, curl {:.3f} s, curl + sync -f {:.3f} s\n", i + 1,
               a.seconds, b.seconds, curl_synced.back());
  }
  std::filesystem::remove(served);
  fmt::print(
      "{} MiB: Download median {:.3f} s ({:.0f} MiB/s), curl median {:.3f} s, ratio {:.3f}; "
      "curl + sync -f median {:.3f} s, ratio {:.3f}; peak RSS Download {:.1f} MiB, curl {:.1f} "
      "MiB\n",
      size >> 20, Median(ours), static_cast<double>(size >> 20) / Median(ours), Median(curl),
      Median(ours) / Median(curl), Median(curl_synced), Median(ours) / Median(curl_synced),
      peak / 1024.0, curl_peak / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--fetch") {
    korval::http::StartHttp();
    korval::update::DownloadResult result;
    return korval::update::Download("big.bin", argv[3], argv[2], result) ? 1 : 0;
  }
  try {
    korval::testing::NginxServer nginx;
    setenv("SSL_CERT_FILE", nginx.CaFile().c_str(), 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    Compare(nginx, self, int64_t{64} << 20, 3);
    Compare(nginx, self, int64_t{1} << 30, 3);
  } catch (const std::exception& e) {
    fmt::print(stderr, "download_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
