/*
 * Turns minisign's text forms into fixed-size keys and signatures, checks a file's bytes against
 * them and words the outcome for a log. The parsers split the text into lines, decode the base64
 * and cut the bytes at fixed offsets; CheckMinisign runs the Ed25519 checks on what they return.
 * For a signature on disk, ReadSignatureFile comes first, and CheckSignatureFileText maps what it
 * found (nothing, damage or text) to a verdict. A parser that fails returns an empty optional and
 * a reason, which travels through Detail into SignatureLine.
 */
#include "signing/Minisign.h"

#include <cstring>

#include "base/Base64.h"
#include "base/Crypto.h"
#include "base/FileReads.h"

namespace vireo {

namespace {

// The space after the colon belongs to the prefix: a line that ends at the colon does not match.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Strips line ends too, so a whole .pub text can be trimmed before it is split. The result points
// into the caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The lines of `text`, each without its "\n" or "\r\n".
std::vector<std::string_view> LinesOf(std::string_view text) {
  // Views into `text`, not copies. A final "\n" adds no empty line ("a\nb\n" gives two lines), but
  // a blank line before it counts ("a\n\n" gives "a" and "").
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Needed for a last line without "\n": npos + 1 wraps to 0, so nothing would be removed below
    // and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// substr stops at the end of a shorter text, which then compares unequal instead of throwing.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What of an Ed25519 signature is not in the one form its signer writes, or
// nothing: S at or above the group order (S + L passes libgcrypt as S), R
// not a canonical point. minisign refuses both.
const char* NonCanonicalPart(const std::array<std::uint8_t, 64>& signature) {
  // R is the first 32 bytes, S the last 32. The reasons returned are string literals, so the
  // pointer stays valid for the caller.
  const std::span<const std::uint8_t, 64> halves(signature);
  if (!Ed25519ScalarCanonical(halves.last<32>())) return "S is not below the group order";
  if (!Ed25519PointCanonical(halves.first<32>())) return "R is not a canonical point";
  return nullptr;
}

}  // namespace

std::string KeyIdText(const MinisignKeyId& id) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // From the last byte to the first, because the id is little-endian: bytes 3B AF 34 2D D8 6C 29
  // 48 give "48296CD82D34AF3B".
  for (auto b = id.rbegin(); b != id.rend(); ++b) {
    text += kDigits[*b >> 4];
    text += kDigits[*b & 15];
  }
  // As minisign prints it: without leading zeros.
  const std::size_t first = text.find_first_not_of('0');
  // An id of zeros only has no digit to start from and gives "0", not an empty text.
  return first == std::string::npos ? "0" : text.substr(first);
}

std::optional<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text, std::string& why) {
  std::string_view line = TrimBlanks(text);
  if (StartsWith(line, kUntrustedPrefix)) {
    const std::vector<std::string_view> lines = LinesOf(line);
    // The trimmed text can be the comment alone, and lines[1] would then be out of range. Lines
    // after the second are not looked at.
    if (lines.size() < 2) {
      why = "a public key file needs the key on the line after its comment";
      return std::nullopt;
    }
    line = TrimBlanks(lines[1]);
  }
  const auto bytes = DecodeBase64(line);
  if (!bytes) {
    why = "not a minisign public key (not base64)";
    return std::nullopt;
  }
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The copies below rely on this exact
  // size.
  if (bytes->size() != 42) {
    why = "not a minisign public key (" + std::to_string(bytes->size()) + " bytes, not 42)";
    return std::nullopt;
  }
  // A key says "Ed" whichever kind of signature it makes; "ED" occurs only in signatures.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    why = "not an Ed25519 minisign public key";
    return std::nullopt;
  }
  MinisignPublicKey key;
  std::memcpy(key.KeyId.data(), bytes->data() + 2, 8);
  std::memcpy(key.Key.data(), bytes->data() + 10, 32);
  if (!Ed25519PointCanonical(key.Key)) {
    why = "not a usable Ed25519 public key (not in its canonical form)";
    return std::nullopt;
  }
  if (!Ed25519KeyUsable(key.Key)) {
    why = "not a usable Ed25519 public key";
    return std::nullopt;
  }
  return key;
}

std::optional<MinisignSignature> ParseMinisignSignature(std::string_view text, std::string& why) {
  // Blank lines at the end are dropped; one between the others still counts and makes the text
  // fail the check for four lines.
  std::vector<std::string_view> lines = LinesOf(text);
  while (!lines.empty() && TrimBlanks(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4) {
    why = std::to_string(lines.size()) + " lines, not 4";
    return std::nullopt;
  }
  MinisignSignature sig;
  if (!StartsWith(lines[0], kUntrustedPrefix)) {
    why = "line 1 is not an untrusted comment";
    return std::nullopt;
  }
  sig.UntrustedComment = std::string(lines[0].substr(kUntrustedPrefix.size()));
  const auto signature = DecodeBase64(TrimBlanks(lines[1]));
  if (!signature) {
    why = "line 2 is not base64";
    return std::nullopt;
  }
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74; the offsets 2 and 10 below
  // follow from it.
  if (signature->size() != 74) {
    why = "line 2 holds " + std::to_string(signature->size()) + " bytes, not a signature's 74";
    return std::nullopt;
  }
  // The added '\0' lets strcmp compare the two bytes. Case matters: "ED" and "Ed" differ only in
  // the second letter and choose what is verified.
  const char algorithm[3] = {static_cast<char>((*signature)[0]), static_cast<char>((*signature)[1]), '\0'};
  if (std::strcmp(algorithm, "ED") == 0) {
    sig.Prehashed = true;
  } else if (std::strcmp(algorithm, "Ed") == 0) {
    sig.Prehashed = false;
  } else {
    why = "unknown signature algorithm (not \"ED\" or \"Ed\")";
    return std::nullopt;
  }
  std::memcpy(sig.KeyId.data(), signature->data() + 2, 8);
  std::memcpy(sig.Signature.data(), signature->data() + 10, 64);
  // Refused while parsing, so a rewritten signature comes out as Damaged and never reaches
  // Ed25519Verify.
  if (const char* form = NonCanonicalPart(sig.Signature)) {
    why = std::string("line 2's signature is not in its one form (") + form + ")";
    return std::nullopt;
  }
  if (!StartsWith(lines[2], kTrustedPrefix)) {
    why = "line 3 is not a trusted comment";
    return std::nullopt;
  }
  // Not trimmed, unlike the base64 lines: the global signature covers these exact bytes, and
  // losing a trailing space would make a good comment fail.
  sig.TrustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = DecodeBase64(TrimBlanks(lines[3]));
  if (!global || global->size() != 64) {
    why = "line 4 is not the trusted comment's signature";
    return std::nullopt;
  }
  std::memcpy(sig.GlobalSignature.data(), global->data(), 64);
  if (const char* form = NonCanonicalPart(sig.GlobalSignature)) {
    why = std::string("line 4's signature is not in its one form (") + form + ")";
    return std::nullopt;
  }
  return sig;
}

SignatureCheck CheckMinisign(std::span<const std::uint8_t> file, const std::optional<std::string>& signatureText,
                             const std::vector<MinisignPublicKey>& trusted) {
  SignatureCheck check;
  if (!signatureText) {
    check.Verdict = SignatureVerdict::NoSignature;
    return check;
  }
  const auto sig = ParseMinisignSignature(*signatureText, check.Detail);
  if (!sig) {
    check.Verdict = SignatureVerdict::Damaged;
    return check;
  }
  // Set before the verdict is known, so that a refusal can name the key as well.
  check.KeyId = KeyIdText(sig->KeyId);
  // Only the legacy form hands the whole file to Ed25519Verify; the prehashed one passes a digest
  // of 64 bytes whatever the file's size. This comes before the key lookup, so a large legacy file
  // gets this verdict even when its key is not trusted.
  if (!sig->Prehashed && file.size() > kMaxEd25519MessageSize) {
    check.Verdict = SignatureVerdict::TooLargeForLegacy;
    return check;
  }
  // Key ids are not secret and need not be unique: every trusted key with
  // the signature's id is tried.
  bool known = false;
  // The verdict if no key with the id matches the file. A key that matches the file but not the
  // comment raises it to CommentChanged, and later keys that fail do not set it back.
  SignatureVerdict verdict = SignatureVerdict::FileChanged;
  for (const MinisignPublicKey& key : trusted) {
    if (key.KeyId != sig->KeyId) continue;
    known = true;
    const bool matches = sig->Prehashed ? Ed25519Verify(key.Key, Blake2b512Of(file), sig->Signature)
                                        : Ed25519Verify(key.Key, file, sig->Signature);
    if (!matches) continue;
    // The signed message is the 64 signature bytes followed by the comment without its prefix:
    // "app v5.2" makes 72 bytes. Including the signature ties the comment to this file, so a
    // comment taken from another signature file does not verify.
    std::vector<std::uint8_t> signedComment(sig->Signature.begin(), sig->Signature.end());
    signedComment.insert(signedComment.end(), sig->TrustedComment.begin(), sig->TrustedComment.end());
    if (Ed25519Verify(key.Key, signedComment, sig->GlobalSignature)) {
      verdict = SignatureVerdict::Good;
      break;
    }
    verdict = SignatureVerdict::CommentChanged;
  }
  if (!known) {
    check.Verdict = SignatureVerdict::UntrustedKey;
    return check;
  }
  if (verdict != SignatureVerdict::Good) {
    check.Verdict = verdict;
    return check;
  }
  check.Verdict = SignatureVerdict::Good;
  // Handed out only here, after its signature verified; with any other verdict it stays empty.
  check.TrustedComment = sig->TrustedComment;
  return check;
}


std::optional<MinisignPublicKey> LoadMinisignPublicKey(const std::string& given, std::string& why) {
  // Key text wins over a file of the same name. When this attempt fails it leaves its reason in
  // `why`, even if the file then yields a key, so only the returned optional tells success.
  if (auto key = ParseMinisignPublicKey(given, why)) return key;
  // Opened without waiting: a FIFO of that name is refused, never waited on.
  const FileRead read = ReadPlainFile(given, kMaxSignatureFileSize);
  switch (read.Outcome) {
    case FileReadOutcome::Missing:
      why = "\"" + given + "\" is neither a minisign public key nor a public key file";
      return std::nullopt;
    case FileReadOutcome::Refused:
      why = "the public key file " + given + " is damaged (" + read.Why + ")";
      return std::nullopt;
    case FileReadOutcome::TooLarge:
      why = "the public key file " + given + " is damaged (" + std::to_string(read.Size) +
            " bytes, far more than a public key)";
      return std::nullopt;
    case FileReadOutcome::Read: break;
  }
  // Kept apart from `why` so that the message can start with the file's name. The key holds its
  // own copy of the bytes and does not depend on `read`.
  std::string reason;
  auto key = ParseMinisignPublicKey(std::string_view(reinterpret_cast<const char*>(read.Bytes.data()), read.Bytes.size()),
                                    reason);
  if (!key) why = given + ": " + reason;
  return key;
}

std::string SignatureFileOf(const std::string& file) { return file + ".minisig"; }

std::string SignatureLine(const SignatureCheck& check, const std::string& file, const std::string& signatureFile) {
  switch (check.Verdict) {
    case SignatureVerdict::Good:
      return "Signature: good, key " + check.KeyId + ", \"" + check.TrustedComment + "\"";
    case SignatureVerdict::NoSignature: return "Signature: no signature file (" + signatureFile + ")";
    case SignatureVerdict::Damaged:
      return "Signature: the signature file " + signatureFile + " is damaged (" + check.Detail + ")";
    case SignatureVerdict::UntrustedKey: return "Signature: key " + check.KeyId + " is not trusted";
    case SignatureVerdict::FileChanged:
      return "Signature: " + file + " does not match its signature (the file was changed, or the signature is of another file)";
    case SignatureVerdict::TooLargeForLegacy:
      return "Signature: " + file + " has a legacy signature (minisign -l), which is checked only for files of up to " +
             std::to_string(kMaxEd25519MessageSize) + " bytes; have it signed with minisign's default (without -l)";
    case SignatureVerdict::CommentChanged:
      return "Signature: the trusted comment does not match its signature (" + signatureFile + " was edited)";
  }
  // Every verdict returns above; this is reached only by a value outside the enumeration.
  return "Signature: not checked";
}


SignatureFileText ReadSignatureFile(const std::string& signatureFile) {
  SignatureFileText text;
  // Opened without waiting; only a plain file is a signature file. A link
  // to nothing, or one that loops, is a signature file that is damaged: it
  // is there, and it is not to be taken for no signature.
  FileRead read = ReadPlainFile(signatureFile, kMaxSignatureFileSize);
  switch (read.Outcome) {
    // The one outcome that leaves Present false. An empty file is Present with an empty Text,
    // which fails to parse ("0 lines, not 4") and so is Damaged, not unsigned.
    case FileReadOutcome::Missing: return text;
    case FileReadOutcome::Refused: text.Damage = read.Why; break;
    case FileReadOutcome::TooLarge:
      text.Damage = std::to_string(read.Size) + " bytes, far more than a signature";
      break;
    case FileReadOutcome::Read: text.Text.assign(read.Bytes.begin(), read.Bytes.end()); break;
  }
  text.Present = true;
  return text;
}

SignatureCheck CheckSignatureFileText(std::span<const std::uint8_t> file, const SignatureFileText& text,
                                      const std::vector<MinisignPublicKey>& trusted) {
  if (!text.Present) return CheckMinisign(file, std::nullopt, trusted);
  // Decided without parsing, so KeyId stays empty: no key id could be read.
  if (!text.Damage.empty()) {
    SignatureCheck damaged;
    damaged.Verdict = SignatureVerdict::Damaged;
    damaged.Detail = text.Damage;
    return damaged;
  }
  return CheckMinisign(file, text.Text, trusted);
}

SignatureCheck CheckFileSignature(std::span<const std::uint8_t> file, const std::string& signatureFile,
                                  const std::vector<MinisignPublicKey>& trusted) {
  // The signature file is read here, with the file's bytes already in memory. A caller that needs
  // it read first calls the two steps itself.
  return CheckSignatureFileText(file, ReadSignatureFile(signatureFile), trusted);
}

}  // namespace vireo
