// The catalog entry shared by the server's catalog and the card's, and the lookups over
// a catalog. Texts are UTF-8 byte strings; every length and cut counts bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "digest/sha256.h"

namespace korval::file {

struct File {
  std::string id;         // "id": local entries: MD5 hex of Path + "/" + Name
  std::string path;       // "path": directory relative to the root, "/"-separated, "" for the root
  std::string name;       // "name"
  std::string core;       // "core": FPGA core of a bitstream, else empty
  std::string version;    // "version": release label of a bitstream, else empty
  int64_t timestamp = 0;  // "ts": seconds since the Unix epoch
  // "size": the file's length in bytes, when the catalog gives it; a local entry's is
  // the length of the file on the card.
  std::optional<int64_t> size;
  // "sha256": the digest of the file's content, when the catalog gives it.
  std::optional<digest::Sha256Digest> sha256;
  // Why the "size" or "sha256" the catalog gave cannot be used ("" when both can): such
  // an entry fails on its own line, without a request.
  std::string content_fault;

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
// walk from the front would. A catalog is built once (entries appended in order) and not
// changed while it is looked up; a const catalog may be looked up from one thread at a
// time (the indexes are built lazily without locking).
//
// The entries are held compactly, not as File values: their texts lie back to back in
// large blocks, each distinct Path once, so a million entries take a little more than
// their texts. An entry is handed out as a copy (operator[], Get, iteration).
class Catalog {
 public:
  Catalog() = default;
  explicit Catalog(const std::vector<File>& entries);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // A copy of entry i (i < size()).
  File operator[](size_t i) const;
  // The same into `out`, reusing the room its texts already have.
  void Get(size_t i, File& out) const;

  // Walks the entries in order, each one a copy.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = File;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = File;
    Iterator(const Catalog* catalog, size_t i) : catalog_(catalog), i_(i) {}
    File operator*() const { return (*catalog_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const Catalog* catalog_;
    size_t i_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  // Only builders (scan, decoder) change a catalog. Appending copies the entry's texts;
  // each text must be shorter than 4 GiB. A negative size is kept as none.
  void Append(const File& entry);
  // Keeps the first `count` entries.
  void Truncate(size_t count);

  // First entry with exactly this ID, copied into `out`; else `out` is an empty entry and
  // the error is "file not found".
  Error Find(std::string_view id, File& out) const;
  // First entry with exactly this Path and Name; else an empty entry and "file not found".
  Error FindByName(std::string_view path, std::string_view name, File& out) const;
  // Whether some entry has exactly this Path ("" is true only when a file lies in the root).
  bool PathExists(std::string_view path) const;

 private:
  // Where a text lies: block, offset in it, length.
  struct TextRef {
    uint32_t block = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  // One entry. Its texts lie in one block from `offset`: the timestamp (8 bytes), a flag
  // byte, the size when it has one, the lengths of ID (as IdKey stores it), Name, Core,
  // Version and the content fault when it has one (7 bits a byte, least significant
  // first), those texts back to back, then the SHA-256 (32 bytes) when it has one.
  struct Record {
    uint32_t block;
    uint32_t offset;
    uint32_t path;  // index in paths_
  };
  // An entry's texts as views into the blocks.
  struct Texts {
    int64_t timestamp = 0;
    std::optional<int64_t> size;
    std::string_view id, name, core, version, content_fault;  // id: as stored (IdKey)
    bool id_packed = false;
    const unsigned char* sha256 = nullptr;  // 32 bytes, when the entry has one
  };
  // An ID as stored: 32 lowercase hexadecimal digits (an MD5, as every identifier the
  // scan makes and the servers send) packed into their 16 bytes, any other text as it is.
  struct IdKey {
    std::string_view bytes;
    bool packed = false;
    bool operator==(const IdKey&) const = default;
  };
  static constexpr size_t kPackedIdSize = 16;
  // The stored form of `id`, packed into `room` when it can be.
  static IdKey KeyOf(std::string_view id, char (&room)[kPackedIdSize]);
  struct PathInfo {
    TextRef text;
    size_t first;  // the first entry with this path
  };
  // Open addressing over 32-bit positions with their 32-bit hashes; the caller compares
  // the keys. Load factor at most 3/4, linear probing.
  class PositionTable {
   public:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    bool built() const { return !slots_.empty(); }
    void Clear() { slots_.clear(), used_ = 0; }
    void Reserve(size_t count);
    // The position stored under `hash` for which `same(position)` holds, else kEmpty.
    template <typename Same>
    uint32_t Find(uint32_t hash, Same same) const;
    // Stores `position` unless `same` holds for one already stored; returns the one kept.
    template <typename Same>
    uint32_t Insert(uint32_t hash, uint32_t position, Same same);

   private:
    struct Slot {
      uint32_t position = kEmpty;
      uint32_t hash = 0;
    };
    // The first slot to probe: the hash scaled to the table, which needs no power of two.
    size_t Home(uint32_t hash) const { return (uint64_t{hash} * slots_.size()) >> 32; }
    size_t Next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
    void Grow();
    std::vector<Slot> slots_;
    size_t used_ = 0;
  };

  // Room for texts, filled from the front and never moved; a copy is cut to its size.
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t capacity = 0;
    Block() = default;
    explicit Block(size_t room) : data(new char[room]), capacity(room) {}
    Block(const Block& other);
    Block& operator=(const Block& other);
    Block(Block&&) = default;
    Block& operator=(Block&&) = default;
  };

  std::string_view Text(uint32_t block, uint32_t offset, uint32_t size) const {
    return std::string_view(blocks_[block].data.get() + offset, size);
  }
  std::string_view Text(const TextRef& ref) const { return Text(ref.block, ref.offset, ref.size); }
  const Record& At(size_t i) const { return records_[i / kRecordChunk][i % kRecordChunk]; }
  Texts Unpack(const Record& r) const;
  IdKey Id(const Record& r) const {
    const Texts texts = Unpack(r);
    return {texts.id, texts.id_packed};
  }
  std::string_view Name(const Record& r) const { return Unpack(r).name; }
  // Room for `size` more bytes; returns where they go.
  char* Reserve(size_t size, uint32_t& block, uint32_t& offset);
  uint32_t InternPath(std::string_view path);
  uint32_t FindPath(std::string_view path) const;
  void BuildIdIndex() const;
  void BuildNameIndex() const;

  // Records in chunks of a fixed size: a growing catalog never copies them.
  static constexpr size_t kRecordChunk = 4096;

  std::vector<Block> blocks_;
  std::vector<std::vector<Record>> records_;
  size_t size_ = 0;
  std::vector<PathInfo> paths_;
  PositionTable path_table_;          // Path -> index in paths_
  mutable PositionTable id_index_;    // ID -> first entry, built on first use
  mutable PositionTable name_index_;  // Path and Name -> first entry, likewise
};

}  // namespace korval::file
