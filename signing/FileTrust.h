#pragma once

// Which files a line sends: the keys it trusts and whether every file must
// be signed by one of them. One policy for every front end (the command
// line, its station, the window), so that each refuses the same files with
// the same log line.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/CommandHost.h"
#include "base/RegionBuffer.h"
#include "signing/Minisign.h"

namespace vireo {

// What a file's check allows, with the log line that says why.
struct FileTrustCheck {
  bool Allowed = true;
  bool Checked = false;  // false: no key is configured; nothing was checked or logged
  std::string Line;      // the log line ("Signature: good, key ..., "..."")
  std::string KeyId;     // the signer's key id, when the signature is good
  std::string Comment;   // its trusted comment, when the signature is good
};

class FileTrust {
 public:
  // No key: every file is sent as before, unchecked.
  FileTrust() = default;
  FileTrust(std::vector<MinisignPublicKey> keys, bool require) : keys_(std::move(keys)), require_(require) {}

  // The keys of --public-key (each a base64 key or a .pub file) when any is
  // given, else those of the settings file's [Signature] section; required
  // with --require-signature or [Signature] Require=yes. An empty text, or
  // why these cannot make a policy (a key that cannot be read, a
  // requirement without a key, a Require value that is neither yes nor no).
  static std::string Make(const std::vector<std::string>& givenKeys, bool requireGiven,
                          const std::string& settingsFileName, FileTrust& trust);

  bool Configured() const { return !keys_.empty() || !refusal_.empty(); }
  bool Required() const { return require_; }

  // Checks `file` (the bytes read once, that are then sent) against its
  // signature file, path + ".minisig":
  //   - no key configured: allowed, nothing checked;
  //   - a good signature by a trusted key: allowed;
  //   - no signature file: allowed with a warning, unless signatures are
  //     required;
  //   - anything else (damaged, another key, a changed file or comment):
  //     refused; a bad signature is never ignored.
  FileTrustCheck Check(const std::string& path, std::span<const std::uint8_t> file) const;

  // A command host's answer to FileMayBeSent: the check, its line in
  // `host`'s log (nothing without keys), the signer when it is good.
  bool LetThrough(CommandHost& host, const std::string& path, const RegionBuffer& file, FileSigner& signer) const;

  // A policy that refuses every file, saying `why` (settings that cannot be
  // read as keys: the window then sends nothing until they are mended).
  static FileTrust RefusingAll(std::string why);

 private:
  std::vector<MinisignPublicKey> keys_;
  bool require_ = false;
  std::string refusal_;  // RefusingAll's reason
};

}  // namespace vireo
