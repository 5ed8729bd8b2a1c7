#include "base/Crypto.h"

#include <gcrypt.h>

#include <cstdlib>
#include <cstdio>
#include <mutex>

namespace vireo {

namespace {

// libgcrypt wants to be told once, before any other call, that the program
// uses it; no secret of the program passes through it (it only checks and
// hashes), so its secure memory is not needed.
void EnsureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
      std::fprintf(stderr, "vireo: libgcrypt is older than the one this program was built with (%s)\n",
                   GCRYPT_VERSION);
      std::abort();
    }
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

template <std::size_t N>
std::array<std::uint8_t, N> DigestOf(int algorithm, std::span<const std::uint8_t> bytes) {
  EnsureLibrary();
  std::array<std::uint8_t, N> digest{};
  gcry_md_hash_buffer(algorithm, digest.data(), bytes.data(), bytes.size());
  return digest;
}

}  // namespace

std::array<std::uint8_t, 32> Sha256Of(std::span<const std::uint8_t> bytes) {
  return DigestOf<32>(GCRY_MD_SHA256, bytes);
}

void RandomBytes(std::span<std::uint8_t> bytes) {
  EnsureLibrary();
  gcry_randomize(bytes.data(), bytes.size(), GCRY_STRONG_RANDOM);
}

std::array<std::uint8_t, 64> Blake2b512Of(std::span<const std::uint8_t> bytes) {
  return DigestOf<64>(GCRY_MD_BLAKE2B_512, bytes);
}

bool Ed25519KeyUsable(const std::array<std::uint8_t, 32>& publicKey) {
  // The key is y in little-endian order, x's sign in the top bit.
  return publicKey[28] != 0 || publicKey[29] != 0 || publicKey[30] != 0 || (publicKey[31] & 0x7F) != 0;
}

bool Ed25519Verify(const std::array<std::uint8_t, 32>& publicKey, std::span<const std::uint8_t> message,
                   const std::array<std::uint8_t, 64>& signature) {
  EnsureLibrary();
  gcry_sexp_t key = nullptr;
  gcry_sexp_t sig = nullptr;
  gcry_sexp_t data = nullptr;
  const int keyLength = static_cast<int>(publicKey.size());
  const int halfLength = 32;
  const int messageLength = static_cast<int>(message.size());
  bool good = false;
  if (Ed25519KeyUsable(publicKey) && message.size() <= kMaxEd25519MessageSize &&
      gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", keyLength,
                      publicKey.data()) == 0 &&
      gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", halfLength, signature.data(), halfLength,
                      signature.data() + 32) == 0 &&
      gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))", messageLength,
                      message.data()) == 0) {
    good = gcry_pk_verify(sig, data, key) == 0;
  }
  gcry_sexp_release(data);
  gcry_sexp_release(sig);
  gcry_sexp_release(key);
  return good;
}

}  // namespace vireo
