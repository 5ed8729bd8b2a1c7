#pragma once

// The cryptography the tool uses, all of it from libgcrypt: nothing here
// computes a digest or checks a signature by itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vireo {

// SHA-256 of `bytes`.
std::array<std::uint8_t, 32> Sha256Of(std::span<const std::uint8_t> bytes);

// BLAKE2b-512 of `bytes`.
std::array<std::uint8_t, 64> Blake2b512Of(std::span<const std::uint8_t> bytes);

// Fills `bytes` from libgcrypt's random generator (GCRY_STRONG_RANDOM):
// record ids, nonces.
void RandomBytes(std::span<std::uint8_t> bytes);

// libgcrypt passes a message to Ed25519 in one S-expression, whose parts are
// at most 64 KiB long (a longer one aborts the program): messages beyond
// this many bytes cannot be checked.
constexpr std::size_t kMaxEd25519MessageSize = 65000;

// Whether libgcrypt can check signatures with `publicKey`. Its Ed25519 code
// (1.10) aborts the program on a key whose y coordinate is shorter than its
// words (the last 8 bytes zero on a 64-bit build, 4 on a 32-bit one), and on
// the key (0, -1), whose x is zero: such keys, which no key pair made by a
// signing tool comes near (odds of 2^-31), are refused before they reach it.
// So is a key not in its canonical form (Ed25519PointCanonical).
bool Ed25519KeyUsable(const std::array<std::uint8_t, 32>& publicKey);

// Whether the 32 bytes (little-endian) are a number below the group order
// L = 2^252 + 27742317777372353535851937790883648493: the S half of an
// Ed25519 signature in its one form (RFC 8032, 5.1.7). libgcrypt 1.10 takes
// S + L for S, so that every signature could be rewritten into other bytes
// that still pass; the signers (minisign) refuse it. A comparison of two
// numbers, no cryptography.
bool Ed25519ScalarCanonical(std::span<const std::uint8_t, 32> scalar);

// Whether a point's 32 bytes (y little-endian, x's sign in the top bit) are
// in canonical form: y below the field's prime 2^255 - 19, as every signer
// writes them. A comparison of two numbers.
bool Ed25519PointCanonical(std::span<const std::uint8_t, 32> point);

// Whether `signature` is the Ed25519 signature (RFC 8032, pure) of `message`
// by the holder of `publicKey`. A public key that is no point of the curve
// checks nothing: false; so do a key that is not Ed25519KeyUsable, a
// signature whose R is not Ed25519PointCanonical or whose S is not
// Ed25519ScalarCanonical, and a message longer than kMaxEd25519MessageSize
// (none of them handed to libgcrypt).
bool Ed25519Verify(const std::array<std::uint8_t, 32>& publicKey, std::span<const std::uint8_t> message,
                   const std::array<std::uint8_t, 64>& signature);

}  // namespace vireo
