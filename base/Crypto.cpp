#include "base/Crypto.h"

#include <gcrypt.h>

#include <algorithm>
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

namespace {

// Whether the little-endian number `a` is below `b`.
bool Below(std::span<const std::uint8_t, 32> a, const std::array<std::uint8_t, 32>& b) {
  for (std::size_t i = 32; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// L, the order of the group Ed25519's base point makes, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder{
    0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7, 0xA2, 0xDE, 0xF9, 0xDE, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// p = 2^255 - 19, the field's prime, little-endian.
constexpr std::array<std::uint8_t, 32> kFieldPrime{
    0xED, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};

}  // namespace

bool Ed25519ScalarCanonical(std::span<const std::uint8_t, 32> scalar) { return Below(scalar, kGroupOrder); }

bool Ed25519PointCanonical(std::span<const std::uint8_t, 32> point) {
  std::array<std::uint8_t, 32> y{};
  std::copy(point.begin(), point.end(), y.begin());
  y[31] &= 0x7F;
  return Below(y, kFieldPrime);
}

bool Ed25519KeyUsable(const std::array<std::uint8_t, 32>& publicKey) {
  // The key is y in little-endian order, x's sign in the top bit.
  const bool longY = publicKey[28] != 0 || publicKey[29] != 0 || publicKey[30] != 0 || (publicKey[31] & 0x7F) != 0;
  // y = p - 1 is the point (0, -1): its x is zero, whichever its sign bit.
  std::array<std::uint8_t, 32> minusOne = kFieldPrime;
  minusOne[0] -= 1;
  std::array<std::uint8_t, 32> y = publicKey;
  y[31] &= 0x7F;
  return longY && y != minusOne && Ed25519PointCanonical(publicKey);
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
  const std::span<const std::uint8_t, 64> halves(signature);
  if (Ed25519KeyUsable(publicKey) && Ed25519PointCanonical(halves.first<32>()) &&
      Ed25519ScalarCanonical(halves.last<32>()) && message.size() <= kMaxEd25519MessageSize &&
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
