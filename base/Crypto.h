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

// libgcrypt passes a message to Ed25519 in one S-expression, whose parts are
// at most 64 KiB long (a longer one aborts the program): messages beyond
// this many bytes cannot be checked.
constexpr std::size_t kMaxEd25519MessageSize = 65000;

// Whether `signature` is the Ed25519 signature (RFC 8032, pure) of `message`
// by the holder of `publicKey`. A public key that is no point of the curve
// checks nothing: false; so does a message longer than
// kMaxEd25519MessageSize (never handed to libgcrypt).
bool Ed25519Verify(const std::array<std::uint8_t, 32>& publicKey, std::span<const std::uint8_t> message,
                   const std::array<std::uint8_t, 64>& signature);

}  // namespace vireo
