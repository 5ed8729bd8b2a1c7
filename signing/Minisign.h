#pragma once

// Signatures made with minisign (Ed25519): its public keys and its signature
// files, and the check of a file's bytes against them.
//
// A public key is base64 of "Ed", an 8-byte key id and the 32-byte Ed25519
// key; a .pub file has an "untrusted comment:" line before it. A signature
// file has four lines:
//   untrusted comment: <anything; not signed>
//   base64("ED" or "Ed", key id, 64-byte signature)
//   trusted comment: <text>
//   base64(64-byte signature of the signature and the trusted comment's text)
// "ED" signs the BLAKE2b-512 digest of the file (minisign's default), "Ed"
// the file itself (its legacy form, minisign -l).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vireo {

using MinisignKeyId = std::array<std::uint8_t, 8>;

// "48296CD82D34AF3B": a key id as minisign shows it (its bytes read as a
// little-endian number, in upper-case hex without leading zeros).
std::string KeyIdText(const MinisignKeyId& id);

struct MinisignPublicKey {
  MinisignKeyId KeyId{};
  std::array<std::uint8_t, 32> Key{};
};

// A public key from its base64 text, or from the text of a .pub file (an
// untrusted comment line, then the base64 line); surrounding blanks and line
// ends do not matter. Nothing, with the reason in `why`, for anything else,
// and for a key that is not in its canonical form or that libgcrypt cannot
// use (Ed25519KeyUsable).
std::optional<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text, std::string& why);

struct MinisignSignature {
  bool Prehashed = true;  // "ED": the signature is of the file's BLAKE2b-512
  MinisignKeyId KeyId{};
  std::array<std::uint8_t, 64> Signature{};
  std::string UntrustedComment;
  std::string TrustedComment;
  std::array<std::uint8_t, 64> GlobalSignature{};
};

// A signature file's text. Nothing, with the reason in `why` ("line 2 is not
// base64", "unknown algorithm ..."), when it is not one; also when either of
// its signatures is not in the one form a signer writes (S not below the
// group order, R not a canonical point): such bytes are a real signature
// rewritten, which minisign refuses too.
std::optional<MinisignSignature> ParseMinisignSignature(std::string_view text, std::string& why);

// How a file's check against its signature and the trusted keys came out.
enum class SignatureVerdict {
  Good,
  NoSignature,    // no signature file
  Damaged,        // the signature file is not one
  UntrustedKey,   // signed by a key that is not among the trusted ones
  FileChanged,    // the signature does not match the file's bytes
  CommentChanged, // the trusted comment does not match its signature
  TooLargeForLegacy,  // a legacy signature of a file too large to check it
};

struct SignatureCheck {
  SignatureVerdict Verdict = SignatureVerdict::NoSignature;
  std::string KeyId;           // the signature's key id (when the file could be read)
  std::string TrustedComment;  // when Good
  std::string Detail;          // for Damaged: what is wrong
};

// Checks `file` (the very bytes that are then sent) against the signature
// file's text, with `trusted` keys. `signatureText` nothing: no signature file.
SignatureCheck CheckMinisign(std::span<const std::uint8_t> file, const std::optional<std::string>& signatureText,
                             const std::vector<MinisignPublicKey>& trusted);


// A trusted key as a line gives it: minisign's base64 text, or the name of a
// .pub file holding it. Nothing, with the reason in `why`, when it is neither,
// and when the file is there but is damaged: not a plain file (a FIFO, a
// folder; opened without waiting), a link to nothing, or unreadable.
std::optional<MinisignPublicKey> LoadMinisignPublicKey(const std::string& given, std::string& why);

// The signature file of `file` unless one is named: "FILE.minisig".
std::string SignatureFileOf(const std::string& file);

// What a check says, one line for the log:
//   Signature: good, key 4A3F...E21C, "app v5.2 release build 118"
//   Signature: no signature file (app.fw.minisig)
//   Signature: the signature file app.fw.minisig is damaged (line 2 is not base64)
//   Signature: key 4A3F...E21C is not trusted
//   Signature: app.fw does not match its signature (the file was changed, or signed as another file)
//   Signature: the trusted comment does not match its signature (app.fw.minisig was edited)
std::string SignatureLine(const SignatureCheck& check, const std::string& file, const std::string& signatureFile);


// Signature files are a few hundred bytes; a bigger one is damaged.
constexpr std::size_t kMaxSignatureFileSize = 64 * 1024;

// A signature file as read, before the file it signs is read.
struct SignatureFileText {
  bool Present = false;  // false: nothing of that name (no signature)
  std::string Damage;    // why a signature file that is there cannot be read
  std::string Text;      // its text, when it could be read
};

// Reads a signature file, opened without waiting (base/FileReads.h): one that
// is missing is not Present; one that is there but is not a plain file (a
// FIFO, a folder), cannot be read, is a link to nothing or one that loops,
// or is too big, is Present with its Damage.
SignatureFileText ReadSignatureFile(const std::string& signatureFile);

// Checks `file` against a signature file's text as ReadSignatureFile read it.
SignatureCheck CheckSignatureFileText(std::span<const std::uint8_t> file, const SignatureFileText& text,
                                      const std::vector<MinisignPublicKey>& trusted);

// Checks `file` (the bytes read once, that are then sent) against
// `signatureFile` with `trusted` keys: ReadSignatureFile, then
// CheckSignatureFileText. A signature file that is missing is NoSignature;
// one that is there but cannot be read or is too big is Damaged.
SignatureCheck CheckFileSignature(std::span<const std::uint8_t> file, const std::string& signatureFile,
                                  const std::vector<MinisignPublicKey>& trusted);

}  // namespace vireo
