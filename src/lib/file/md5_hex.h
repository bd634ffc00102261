// MD5 digests written as lowercase hexadecimal: the identifiers of local catalog entries.
// One implementation per system: OpenSSL's libcrypto on Linux (md5_hex_openssl.cpp), the
// Windows CNG (md5_hex_win32.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace korval::file {

// Computes many digests with one digest context, which saves the per-call setup that a
// scan of a whole card would otherwise repeat for every file.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  // The MD5 digest of the bytes of `data` as 32 lowercase hexadecimal digits. Should the
  // system fail to compute it (it does not in practice), the text is empty and matches
  // no server entry.
  std::string Hex(std::string_view data);

 private:
  struct State;  // the system's digest objects
  std::unique_ptr<State> state_;
};

// The same for a single text.
std::string Md5Hex(std::string_view data);

}  // namespace korval::file
