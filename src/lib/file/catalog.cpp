/*
 * Holds a catalog's entries packed in large blocks of bytes, with small records that say where
 * each entry starts. Append writes an entry as one run of bytes and Unpack reads it back in the
 * same order, so the two must change together. Each distinct path is stored once and records refer
 * to it by index. The lookups by ID and by path and name use hash tables of positions, built at
 * the first lookup that needs them and cleared by Append and by a Truncate that cuts.
 */
#include "file/catalog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <utility>

#include "base/text.h"

namespace korval::file {
namespace {

constexpr std::string_view kFileNotFound = "file not found";
constexpr size_t kFirstBlock = 4096;
constexpr size_t kLargestBlock = 1 << 20;

uint32_t Fold(size_t hash) {
  // Mixes the upper half into the lower, so that a 64-bit hash does not simply lose its upper
  // bits.
  return static_cast<uint32_t>(static_cast<uint64_t>(hash) ^ (static_cast<uint64_t>(hash) >> 32));
}

uint32_t HashText(std::string_view text) { return Fold(std::hash<std::string_view>{}(text)); }

// An ID's stored bytes; a packed one never meets the same bytes as a text.
uint32_t HashId(std::string_view bytes, bool packed) {
  return HashText(bytes) ^ (packed ? 0x9E3779B9u : 0u);
}

// Path (by its index) and Name together.
uint32_t HashPathName(uint32_t path, std::string_view name) {
  return Fold(std::hash<std::string_view>{}(name)*0x9E3779B97F4A7C15ull + path);
}

uint32_t Size32(size_t size) { return static_cast<uint32_t>(size); }

constexpr size_t kTimestampSize = sizeof(int64_t);
// What a record holds besides its four texts, told by its flag byte.
constexpr unsigned char kHasSize = 1;
constexpr unsigned char kHasSha256 = 2;
constexpr unsigned char kHasFault = 4;
constexpr unsigned char kIdPacked = 8;

// The value of each lowercase hexadecimal digit, -1 for every other byte: every lookup
// and every entry appended packs an identifier, so this is one load per digit.
constexpr std::array<int16_t, 256> kLowerHexValues = [] {
  std::array<int16_t, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<int16_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<int16_t>(c - 'a' + 10);
  return values;
}();

// Must count exactly the bytes PutLength writes, since Append reserves room by it: 127 takes one
// byte, 128 takes two.
size_t LengthSize(size_t length) {
  size_t size = 1;
  while (length >= 0x80) length >>= 7, ++size;
  return size;
}

// Seven bits a byte, lowest first, the top bit saying that more follow: 300 becomes 0xAC 0x02.
char* PutLength(char* at, size_t length) {
  while (length >= 0x80) {
    *at++ = static_cast<char>(0x80 | (length & 0x7F));
    length >>= 7;
  }
  *at++ = static_cast<char>(length);
  return at;
}

// Stops at the first byte below 0x80 and has no other bound, so `at` must point to a length that
// PutLength wrote. Returns the place just after it.
const char* GetLength(const char* at, size_t& length) {
  length = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    length |= static_cast<size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return at;
  }
}

}  // namespace

std::string File::CompletePath(std::string_view root) const {
  std::string out;
  out.reserve(root.size() + 1 + path.size());
  out.append(root).append("/").append(path);
  return out;
}

std::string File::CompleteFileName(std::string_view root) const {
  std::string out;
  out.reserve(root.size() + 2 + path.size() + name.size());
  out.append(root).append("/").append(path).append("/").append(name);
  return out;
}

// Texts up to 27 bytes are shown whole: 26 and 27 bytes would gain nothing from a cut
// that keeps 28 bytes behind "...".
std::string File::Abbr() const {
  constexpr size_t kKeep = 28;
  std::string full = path + "/" + name;
  if (full.size() < kKeep) return full;
  return "..." + full.substr(full.size() - kKeep);
}

// At most three slots in four are used; the table has as many slots as that needs, not
// the next power of two, so a large catalog's index takes 11 bytes an entry, not up to 21.
void Catalog::PositionTable::Reserve(size_t count) {
  // Rounded up: 100 entries get (400 + 2) / 3 = 134 slots, and three quarters of 134 still hold
  // 100. The least table, 16 slots, holds 12.
  const size_t capacity = std::max<size_t>(16, (4 * count + 2) / 3);
  if (capacity <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot());
  for (const Slot& slot : old) {
    if (slot.position == kEmpty) continue;
    // A slot's home depends on the table's size, so every entry is placed again. The stored hash
    // is enough for that; the keys are neither read nor compared.
    size_t i = Home(slot.hash);
    while (slots_[i].position != kEmpty) i = Next(i);
    slots_[i] = slot;
  }
}

// Twice the room in use: appending one at a time stays linear.
void Catalog::PositionTable::Grow() { Reserve(2 * (used_ + 1)); }

// An empty slot ends the search, which is why the table must never be full. `same` compares the
// real keys and is asked only when the whole hashes agree.
template <typename Same>
uint32_t Catalog::PositionTable::Find(uint32_t hash, Same same) const {
  if (slots_.empty()) return kEmpty;
  for (size_t i = Home(hash);; i = Next(i)) {
    const Slot& slot = slots_[i];
    if (slot.position == kEmpty) return kEmpty;
    if (slot.hash == hash && same(slot.position)) return slot.position;
  }
}

// Returns `position` when the key is new, otherwise the position already held for it, which stays.
template <typename Same>
uint32_t Catalog::PositionTable::Insert(uint32_t hash, uint32_t position, Same same) {
  // Checked before probing, because growing moves the slots. With 16 slots the 13th entry grows
  // the table: 4 * 13 = 52 is more than 48.
  if (4 * (used_ + 1) > 3 * slots_.size()) Grow();
  for (size_t i = Home(hash);; i = Next(i)) {
    Slot& slot = slots_[i];
    if (slot.position == kEmpty) {
      slot = {position, hash};
      ++used_;
      return position;
    }
    if (slot.hash == hash && same(slot.position)) return slot.position;
  }
}

Catalog::Catalog(const std::vector<File>& entries) {
  for (const File& entry : entries) Append(entry);
}

// Allocates only the bytes in use, not the other block's spare room. The bytes keep their offsets,
// so records copied along with the blocks still point to the right places.
Catalog::Block::Block(const Block& other) : Block(other.size) {
  size = other.size;
  if (size > 0) std::memcpy(data.get(), other.data.get(), size);
}

Catalog::Block& Catalog::Block::operator=(const Block& other) {
  // The copy is complete before it is moved in, so a failed allocation leaves this block as it
  // was.
  if (this != &other) *this = Block(other);
  return *this;
}

// Hands out `size` bytes in a row within one block, never split across two. Bytes already handed
// out keep their block and offset; the unused end of a full block is left behind.
char* Catalog::Reserve(size_t size, uint32_t& block, uint32_t& offset) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().size < size) {
    // Blocks double from 4 KiB up to 1 MiB; a request larger than the next step gets a block of
    // its own size.
    const size_t next =
        blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, 2 * blocks_.back().capacity);
    blocks_.emplace_back(std::max(next, size));
  }
  Block& last = blocks_.back();
  block = Size32(blocks_.size() - 1);
  offset = Size32(last.size);
  last.size += size;
  return last.data.get() + offset;
}

uint32_t Catalog::FindPath(std::string_view path) const {
  return path_table_.Find(HashText(path), [&](uint32_t i) { return Text(paths_[i].text) == path; });
}

uint32_t Catalog::InternPath(std::string_view path) {
  const uint32_t hash = HashText(path);
  const uint32_t next = Size32(paths_.size());
  // `next` is entered before paths_ has that element. This works because the comparison is asked
  // only about indexes already in the table.
  const uint32_t kept =
      path_table_.Insert(hash, next, [&](uint32_t i) { return Text(paths_[i].text) == path; });
  if (kept == next) {
    PathInfo info;
    info.text.size = Size32(path.size());
    char* at = Reserve(path.size(), info.text.block, info.text.offset);
    if (!path.empty()) std::memcpy(at, path.data(), path.size());
    // The position of the entry being appended, as Append counts it only afterwards. Truncate
    // relies on this to tell which paths go.
    info.first = size_;
    paths_.push_back(info);
  }
  return kept;
}

// The texts and the digest are views into the block, not copies, and are good only as long as its
// bytes are.
Catalog::Texts Catalog::Unpack(const Record& r) const {
  const char* at = blocks_[r.block].data.get() + r.offset;
  Texts texts;
  // Records start at any offset, so the timestamp may be unaligned and is copied out rather than
  // read in place.
  std::memcpy(&texts.timestamp, at, kTimestampSize);
  at += kTimestampSize;
  const auto flags = static_cast<unsigned char>(*at++);
  if (flags & kHasSize) {
    size_t size = 0;
    at = GetLength(at, size);
    texts.size = static_cast<int64_t>(size);
  }
  size_t sizes[5] = {};
  // Without a fault its length is not stored at all, and content_fault stays an empty view.
  const size_t count = flags & kHasFault ? 5 : 4;
  for (size_t i = 0; i < count; ++i) at = GetLength(at, sizes[i]);
  std::string_view* views[] = {&texts.id, &texts.name, &texts.core, &texts.version,
                               &texts.content_fault};
  for (size_t i = 0; i < count; ++i) {
    *views[i] = std::string_view(at, sizes[i]);
    at += sizes[i];
  }
  if (flags & kHasSha256) texts.sha256 = reinterpret_cast<const unsigned char*>(at);
  texts.id_packed = (flags & kIdPacked) != 0;
  return texts;
}

// The key's bytes lie in `room` when packed and in `id` otherwise, so both must outlive it. Only
// lowercase digits are packed, since Get writes lowercase back: an ID with "A" in it stays a text
// and keeps its spelling.
Catalog::IdKey Catalog::KeyOf(std::string_view id, char (&room)[kPackedIdSize]) {
  if (id.size() != 2 * kPackedIdSize) return {id, false};
  int invalid = 0;
  for (size_t i = 0; i < kPackedIdSize; ++i) {
    const int high = kLowerHexValues[static_cast<unsigned char>(id[2 * i])];
    const int low = kLowerHexValues[static_cast<unsigned char>(id[2 * i + 1])];
    // A -1 from the table sets the sign bit and nothing clears it again, so one test after the
    // loop covers all digits.
    invalid |= high | low;
    room[i] = static_cast<char>(high << 4 | low);
  }
  if (invalid < 0) return {id, false};
  return {std::string_view(room, kPackedIdSize), true};
}

void Catalog::Append(const File& entry) {
  Record record;
  record.path = InternPath(entry.path);
  char packed[kPackedIdSize];
  const IdKey id = KeyOf(entry.id, packed);
  const std::string_view texts[] = {id.bytes, entry.name, entry.core, entry.version,
                                    entry.content_fault};
  // A negative size is not stored and reads back as none.
  const unsigned char flags =
      (entry.size && *entry.size >= 0 ? kHasSize : 0) | (entry.sha256 ? kHasSha256 : 0) |
      (entry.content_fault.empty() ? 0 : kHasFault) | (id.packed ? kIdPacked : 0);
  const size_t count = flags & kHasFault ? 5 : 4;
  // Must match the writes below byte for byte. An entry with ID "x", name "a.bin" and nothing else
  // takes 8 + 1 + 2 + 6 + 1 + 1 = 19 bytes.
  size_t total = kTimestampSize + 1;
  if (flags & kHasSize) total += LengthSize(static_cast<size_t>(*entry.size));
  for (size_t i = 0; i < count; ++i) total += LengthSize(texts[i].size()) + texts[i].size();
  if (flags & kHasSha256) total += digest::kSha256Size;
  char* at = Reserve(total, record.block, record.offset);
  std::memcpy(at, &entry.timestamp, kTimestampSize);
  at += kTimestampSize;
  *at++ = static_cast<char>(flags);
  if (flags & kHasSize) at = PutLength(at, static_cast<size_t>(*entry.size));
  for (size_t i = 0; i < count; ++i) at = PutLength(at, texts[i].size());
  for (size_t i = 0; i < count; ++i) {
    // Lengths are stored before the bytes: no terminator is meant.
    if (!texts[i].empty()) {
      std::memcpy(at, texts[i].data(),  // NOLINT(bugprone-not-null-terminated-result)
                  texts[i].size());
    }
    at += texts[i].size();
  }
  if (flags & kHasSha256) std::memcpy(at, entry.sha256->data(), digest::kSha256Size);
  // Each chunk gets its full room at once, so adding a record never moves the ones before it in
  // the chunk.
  if (size_ % kRecordChunk == 0) records_.emplace_back().reserve(kRecordChunk);
  records_.back().push_back(record);
  ++size_;
  id_index_.Clear();
  name_index_.Clear();
}

// Keeps the first `count` entries. Only records and paths are dropped; the bytes of the entries
// cut stay in their blocks.
void Catalog::Truncate(size_t count) {
  if (count >= size_) return;
  size_ = count;
  // Rounded up to whole chunks, then the last is cut to the remainder: one entry more than a chunk
  // leaves two chunks, the second with one record.
  records_.resize((count + kRecordChunk - 1) / kRecordChunk);
  if (!records_.empty()) records_.back().resize(count - (records_.size() - 1) * kRecordChunk);
  // Paths come in the order of their first entries: those first met past the cut go.
  size_t kept = paths_.size();
  while (kept > 0 && paths_[kept - 1].first >= count) --kept;
  if (kept < paths_.size()) {
    paths_.resize(kept);
    // Taking single slots out would break the probe runs that pass through them, so the table is
    // filled anew. The paths kept are all different, hence a comparison that always says no.
    path_table_.Clear();
    path_table_.Reserve(kept);
    for (uint32_t i = 0; i < kept; ++i) {
      path_table_.Insert(HashText(Text(paths_[i].text)), i, [](uint32_t) { return false; });
    }
  }
  id_index_.Clear();
  name_index_.Clear();
}

// Sets every field of `out`, also those the entry lacks, so one File can be reused from entry to
// entry without keeping old values.
void Catalog::Get(size_t i, File& out) const {
  const Record& r = At(i);
  const Texts texts = Unpack(r);
  if (texts.id_packed) {
    out.id.clear();
    text::AppendHexDigits(out.id, reinterpret_cast<const unsigned char*>(texts.id.data()),
                          texts.id.size());
  } else {
    out.id.assign(texts.id);
  }
  out.name.assign(texts.name);
  out.core.assign(texts.core);
  out.version.assign(texts.version);
  out.path.assign(Text(paths_[r.path].text));
  out.timestamp = texts.timestamp;
  out.size = texts.size;
  out.sha256.reset();
  if (texts.sha256 != nullptr) {
    out.sha256.emplace();
    std::memcpy(out.sha256->data(), texts.sha256, digest::kSha256Size);
  }
  out.content_fault.assign(texts.content_fault);
}

File Catalog::operator[](size_t i) const {
  File out;
  Get(i, out);
  return out;
}

// Entries go in from the front, and a key already present keeps its position: each key
// maps to its first entry.
void Catalog::BuildIdIndex() const {
  id_index_.Reserve(size_);
  for (uint32_t i = 0; i < size_; ++i) {
    const IdKey id = Id(At(i));
    id_index_.Insert(HashId(id.bytes, id.packed), i, [&](uint32_t j) { return Id(At(j)) == id; });
  }
}

void Catalog::BuildNameIndex() const {
  name_index_.Reserve(size_);
  for (uint32_t i = 0; i < size_; ++i) {
    const Record& r = At(i);
    const std::string_view name = Name(r);
    // Paths are stored once each, so comparing their indexes is comparing their texts.
    name_index_.Insert(HashPathName(r.path, name), i,
                       [&](uint32_t j) { return At(j).path == r.path && Name(At(j)) == name; });
  }
}

Error Catalog::Find(std::string_view id, File& out) const {
  // In an empty catalog no index is built, and the search in a table without slots finds nothing.
  if (!id_index_.built() && size_ != 0) BuildIdIndex();
  char room[kPackedIdSize];
  const IdKey key = KeyOf(id, room);
  const uint32_t i =
      id_index_.Find(HashId(key.bytes, key.packed), [&](uint32_t j) { return Id(At(j)) == key; });
  if (i == PositionTable::kEmpty) {
    out = File();
    return Error(std::string(kFileNotFound));
  }
  Get(i, out);
  return Error();
}

Error Catalog::FindByName(std::string_view path, std::string_view name, File& out) const {
  // A path that no entry has settles the answer without building the name index.
  const uint32_t p = FindPath(path);
  uint32_t i = PositionTable::kEmpty;
  if (p != PositionTable::kEmpty) {
    if (!name_index_.built()) BuildNameIndex();
    i = name_index_.Find(HashPathName(p, name),
                         [&](uint32_t j) { return At(j).path == p && Name(At(j)) == name; });
  }
  if (i == PositionTable::kEmpty) {
    out = File();
    return Error(std::string(kFileNotFound));
  }
  Get(i, out);
  return Error();
}

// Knows only paths that entries carry as they are: an entry in "a/b" does not make "a" exist.
bool Catalog::PathExists(std::string_view path) const {
  return FindPath(path) != PositionTable::kEmpty;
}

}  // namespace korval::file
