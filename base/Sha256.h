#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct gcry_md_handle;

namespace vireo {

// SHA-256 (FIPS 180-4, libgcrypt's), fed in pieces: a package's digest for
// the board log, so that a board's record names exactly the file it was given.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::span<const std::uint8_t> bytes);
  // The digest of every byte given; the object is spent afterwards.
  std::array<std::uint8_t, 32> Finish();

 private:
  gcry_md_handle* handle_ = nullptr;
};

// The digest of `bytes` in 64 lower-case hex digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace vireo
