/*
 * Computes SHA-256 through libgcrypt, either in pieces over a handle that lives as long as the
 * object, or in one call that returns hex text.
 */
#include "base/Sha256.h"

#include <gcrypt.h>

#include <cstring>
#include <new>

#include "base/Crypto.h"

namespace vireo {

Sha256::Sha256() {
  Sha256Of({});  // makes sure the library is ready
  if (gcry_md_open(&handle_, GCRY_MD_SHA256, 0) != 0) throw std::bad_alloc();
}

Sha256::~Sha256() { gcry_md_close(handle_); }

void Sha256::Update(std::span<const std::uint8_t> bytes) { gcry_md_write(handle_, bytes.data(), bytes.size()); }

std::array<std::uint8_t, 32> Sha256::Finish() {
  std::array<std::uint8_t, 32> digest{};
  // gcry_md_read ends the hash and returns memory owned by the handle, so the digest is copied
  // out.
  std::memcpy(digest.data(), gcry_md_read(handle_, GCRY_MD_SHA256), digest.size());
  return digest;
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : Sha256Of(bytes)) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace vireo
