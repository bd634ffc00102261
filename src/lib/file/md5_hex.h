// MD5 digests written as lowercase hexadecimal: the identifiers of local catalog entries.
#pragma once

#include <string>
#include <string_view>

struct evp_md_st;
struct evp_md_ctx_st;

namespace korval::file {

// Computes many digests with one digest context, which saves the per-call setup that a
// scan of a whole card would otherwise repeat for every file.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  // The MD5 digest of the bytes of `data` as 32 lowercase hexadecimal digits.
  std::string Hex(std::string_view data);

 private:
  evp_md_st* md_;
  evp_md_ctx_st* ctx_;
};

// The same for a single text.
std::string Md5Hex(std::string_view data);

}  // namespace korval::file
