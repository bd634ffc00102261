// Decoding a 100,000-entry catalog document (about 15 MB), read from its file in pieces as
// a body arrives, against Python's json.load of the same file. Each side runs in a child
// process of its own, so that its peak memory is its own.
// cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAL_BENCH=ON && ninja -C build/bench json_bench && build/bench/bench/json_bench
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "json/json.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100000;
constexpr int kRuns = 5;

std::string CatalogDocument() {
  static const char* kCores[] = {"Amstrad", "Atari800", "C64",         "Genesis", "NES",
                                 "SNES",    "Sega-MS",  "ZX-Spectrum", "Minimig", "ao486"};
  std::mt19937_64 rng(7);
  std::string doc = "[";
  for (int i = 0; i < kEntries; ++i) {
    const char* core = kCores[rng() % std::size(kCores)];
    bool bitstream = rng() % 3 == 0;
    std::string entry =
        fmt::format(R"({}{{"id":"{:016x}{:016x}","path":"games/{}/collection-{:03}",)",
                    i ? ",\n" : "\n", rng(), rng(), core, rng() % 500);
    if (bitstream) {
      entry += fmt::format(R"("name":"{}_r{}.rbf","core":"{}","version":"r{}",)", core, rng() % 100,
                           core, rng() % 100);
    } else {
      entry += fmt::format(R"("name":"Title \u00e9dition {:06} (Europe).rom",)", rng() % 1000000);
    }
    entry += fmt::format(R"("ts":{}}})", 1500000000 + rng() % 300000000);
    doc += entry;
  }
  return doc + "\n]\n";
}

// Read whole, as the document client receives a body.
std::string ReadFile(const std::string& path) {
  std::string bytes(std::filesystem::file_size(path), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The file read as a body arrives, in pieces, so that it is never held whole.
class FileSource : public korval::ByteSource {
 public:
  explicit FileSource(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {}
  ~FileSource() override {
    if (fd_ >= 0) close(fd_);
  }
  ReadResult Read(char* buffer, size_t capacity) override {
    ReadResult result;
    const ssize_t got = fd_ < 0 ? -1 : read(fd_, buffer, capacity);
    if (got < 0) {
      result.kind = ReadKind::kError;
      result.error = korval::Error("read failed");
    } else if (got > 0) {
      result.kind = ReadKind::kData;
      result.size = static_cast<size_t>(got);
    }
    return result;
  }

 private:
  int fd_;
};

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  int status = -1;
};

// Runs `child` in a forked process; wall time and peak resident memory of that process.
template <typename Child>
Run InChild(Child child) {
  Run run;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  rusage usage{};
  int status = 0;
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_kb = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The interpreter itself, so that a launcher script in front of it is not timed.
std::string PythonExecutable() {
  std::string path;
  if (FILE* pipe = popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
    for (int c; (c = std::fgetc(pipe)) != EOF && c != '\n';) path += static_cast<char>(c);
    pclose(pipe);
  }
  return path.empty() ? "python3" : path;
}

// python3 -c CODE with standard input read from `input`.
Run Python(const std::string& code, const std::string& input) {
  static const std::string python = PythonExecutable();
  return InChild([&] {
    int fd = open(input.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) return 127;
    char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>("-c"),
                    const_cast<char*>(code.c_str()), nullptr};
    execvp(argv[0], argv);
    return 127;
  });
}

Run Best(Run (*measure)(const std::string&), const std::string& path) {
  Run best;
  for (int i = 0; i < kRuns; ++i) {
    Run run = measure(path);
    if (i == 0 || run.seconds < best.seconds) best.seconds = run.seconds;
    best.peak_kb = std::max(best.peak_kb, run.peak_kb);
    best.status = run.status;
  }
  return best;
}

}  // namespace

int main() {
  std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("json-bench-{}.json", getpid()))
          .string();
  std::ofstream(path, std::ios::binary) << CatalogDocument();
  auto size_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

  // Ours: read the file and decode it, timed inside the child; peak memory from wait4.
  Run ours = Best(
      [](const std::string& file) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return Run{};
        Run run = InChild([&] {
          auto start = Clock::now();
          korval::file::Catalog catalog;
          bool is_null = false;
          FileSource source(file);
          korval::Error err = korval::json::DecodeCatalog(source, catalog, is_null);
          double seconds = std::chrono::duration<double>(Clock::now() - start).count();
          if (write(pipe_fds[1], &seconds, sizeof seconds) != sizeof seconds) return 2;
          return err || catalog.size() != kEntries ? 1 : 0;
        });
        double seconds = 0;
        if (read(pipe_fds[0], &seconds, sizeof seconds) == sizeof seconds) run.seconds = seconds;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return run;
      },
      path);

  Run python = Best(
      [](const std::string& file) { return Python("import json,sys; json.load(sys.stdin)", file); },
      path);
  Run startup = Best([](const std::string& file) { return Python("import json,sys", file); }, path);

  // The decoding work alone: the body in memory and the heap already grown (a fresh process
  // spends most of its time on first touches of memory).
  std::string body = ReadFile(path);
  double warm_seconds = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    korval::file::Catalog catalog;
    bool is_null = false;
    (void)korval::json::DecodeCatalog(body, catalog, is_null);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (i == 0 || seconds < warm_seconds) warm_seconds = seconds;
  }
  std::filesystem::remove(path);

  if (ours.status != 0 || python.status != 0) {
    fmt::print("FAILED: decoder status {}, python status {}\n", ours.status, python.status);
    return 1;
  }
  double python_decode = python.seconds - startup.seconds;
  fmt::print("catalog document: {} entries, {:.1f} MB (best of {} runs)\n", kEntries, size_mb,
             kRuns);
  fmt::print("DecodeCatalog (fresh process, read + decode): {:7.1f} ms  peak RSS {:6.1f} MB\n",
             ours.seconds * 1e3, ours.peak_kb / 1024.0);
  fmt::print("DecodeCatalog (warm heap, decode only):       {:7.1f} ms  {:.0f} MB/s\n",
             warm_seconds * 1e3, size_mb / warm_seconds);
  fmt::print("python json.load (whole process):             {:7.1f} ms  peak RSS {:6.1f} MB\n",
             python.seconds * 1e3, python.peak_kb / 1024.0);
  fmt::print("python start-up alone:                        {:7.1f} ms\n", startup.seconds * 1e3);
  fmt::print(
      "ratio python/ours (fresh processes): {:.1f}x, {:.1f}x without python start-up; memory "
      "{:.1f}x\n",
      python.seconds / ours.seconds, python_decode / ours.seconds,
      static_cast<double>(python.peak_kb) / ours.peak_kb);
  return 0;
}
