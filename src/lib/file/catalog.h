// The catalog entry shared by the server's catalog and the card's, and the lookups over
// a catalog. Texts are UTF-8 byte strings; every length and cut counts bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korval::file {

struct File {
  std::string id;       // "id": local entries: MD5 hex of Path + "/" + Name
  std::string path;     // "path": directory relative to the root, "/"-separated, "" for the root
  std::string name;     // "name"
  std::string core;     // "core": FPGA core of a bitstream, else empty
  std::string version;  // "version": release label of a bitstream, else empty
  int64_t timestamp = 0;  // "ts": seconds since the Unix epoch

  // root + "/" + path: where the entry's directory is checked and created.
  std::string CompletePath(std::string_view root) const;
  // root + "/" + path + "/" + name: where the file is written or removed. An entry in the
  // root gives "root//name"; that is left as it is.
  std::string CompleteFileName(std::string_view root) const;
  // Display text for step lines: path + "/" + name when shorter than 28 bytes, else "..."
  // and its last 28 bytes (the cut may split a multi-byte character).
  std::string Abbr() const;

  bool operator==(const File&) const = default;
};

// An ordered sequence of entries; duplicates allowed. Lookups return what a first-match
// walk from the front would, answered from an index built on first use. A catalog is
// built once and not changed while it is looked up; a const catalog may be looked up
// from one thread at a time (the index is built lazily without locking).
class Catalog {
 public:
  Catalog() = default;
  explicit Catalog(std::vector<File> entries);

  const std::vector<File>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Appending invalidates the index; only builders (scan, decoder) append.
  void Append(File entry);

  // First entry with exactly this ID, copied into `out`; else `out` is an empty entry and
  // the error is "file not found".
  Error Find(std::string_view id, File& out) const;
  // First entry with exactly this Path and Name; else an empty entry and "file not found".
  Error FindByName(std::string_view path, std::string_view name, File& out) const;
  // Whether some entry has exactly this Path ("" is true only when a file lies in the root).
  bool PathExists(std::string_view path) const;

 private:
  struct Index;
  const Index& GetIndex() const;

  std::vector<File> entries_;
  // Immutable once built, so copies of a catalog may share it; holds positions and owned
  // keys, never references into entries_.
  mutable std::shared_ptr<const Index> index_;
};

}  // namespace korval::file
