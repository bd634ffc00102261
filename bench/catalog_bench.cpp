// Lookups against a catalog of 100,000 entries: 100,000 each of Find, FindByName and
// PathExists (half hits, half misses), against a first-match walk from the front timed on
// a sample of 1,000 lookups and scaled to 100,000.
// cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAL_BENCH=ON && ninja -C build/bench catalog_bench && build/bench/bench/catalog_bench
#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "file/catalog.h"
#include "file/md5_hex.h"

namespace {

using korval::file::Catalog;
using korval::file::File;

constexpr int kEntries = 100000;
constexpr int kLookups = 100000;
constexpr int kWalkSample = 1000;

File Entry(int i) {
  File f;
  f.path = fmt::format("games/d{:03}", i / 100);
  f.name = fmt::format("Core-{:05}_r1.rbf", i);
  f.id = korval::file::Md5Hex(f.path + "/" + f.name);
  return f;
}

// Lookup i: the entries at even i hit (spread over the catalog), odd i miss.
File Probe(int i) { return i % 2 == 0 ? Entry((i * 7919) % kEntries) : Entry(kEntries + i); }

// What the lookups must agree with: the first entry whose ID matches, from the front.
const File* WalkFind(const std::vector<File>& entries, const std::string& id) {
  for (const File& f : entries) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

template <typename Run>
double Seconds(Run run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  Catalog catalog;
  std::vector<File> entries;
  for (int i = 0; i < kEntries; ++i) entries.push_back(Entry(i));
  for (const File& entry : entries) catalog.Append(entry);
  std::vector<File> probes;
  for (int i = 0; i < kLookups; ++i) probes.push_back(Probe(i));

  int found = 0;
  File out;
  const double first = Seconds([&] { found += !catalog.Find(probes[0].id, out); });
  const double find = Seconds([&] {
    for (const File& p : probes) found += !catalog.Find(p.id, out);
  });
  const double by_name = Seconds([&] {
    for (const File& p : probes) found += !catalog.FindByName(p.path, p.name, out);
  });
  const double path_exists = Seconds([&] {
    for (const File& p : probes) found += catalog.PathExists(p.path);
  });
  int walk_found = 0;
  const double walk_sample = Seconds([&] {
    for (int i = 0; i < kWalkSample; ++i) {
      walk_found += WalkFind(entries, probes[i].id) != nullptr;
    }
  });
  const double walk = walk_sample * kLookups / kWalkSample;

  fmt::print("catalog: {} entries; {} lookups of each kind ({} found in all)\n", kEntries, kLookups,
             found);
  fmt::print("first Find (builds the index): {:.3f} s\n", first);
  fmt::print("Find:        {:.3f} s\n", find);
  fmt::print("FindByName:  {:.3f} s\n", by_name);
  fmt::print("PathExists:  {:.3f} s\n", path_exists);
  fmt::print("linear walk: {:.3f} s for {} Find lookups (from {} timed, {} found)\n", walk,
             kLookups, kWalkSample, walk_found);
  fmt::print("ratio walk/Find: {:.0f}\n", walk / find);
  return 0;
}
