/*
 * Builds one sending policy from trusted keys and a requirement flag, and applies it to a file's
 * bytes. Make gathers and parses the keys; Check gets a verdict from CheckFileSignature and turns
 * it into allowed or refused with a log line; LetThrough hands that result to a command host. A
 * stored refusal reason outranks the keys.
 */
#include "signing/FileTrust.h"

#include "signing/SignatureSettings.h"

namespace vireo {

std::string FileTrust::Make(const std::vector<std::string>& givenKeys, bool requireGiven,
                            const std::string& settingsFileName, FileTrust& trust) {
  const SignatureSettings settings = ReadSignatureSettings(settingsFileName);
  if (!settings.Error.empty()) return settings.Error;
  // Given keys replace those of the settings and are not added to them: with one given and two in
  // the settings, one is trusted.
  const std::vector<std::string>& texts = givenKeys.empty() ? settings.Keys : givenKeys;
  std::vector<MinisignPublicKey> keys;
  for (const std::string& text : texts) {
    std::string why;
    const auto key = LoadMinisignPublicKey(text, why);
    if (!key) return "public key: " + why;
    keys.push_back(*key);
  }
  // Keys given on the line do not lift the settings' Require=yes.
  const bool require = requireGiven || settings.Require;
  if (require && keys.empty()) {
    return "a signature is required, but no public key is given (--public-key, or Key= in the [Signature] section "
           "of " + settingsFileName + ")";
  }
  // Assigned only on success: after an error the caller's policy is as it was.
  trust = FileTrust(std::move(keys), require);
  return {};
}

FileTrust FileTrust::RefusingAll(std::string why) {
  FileTrust trust;
  trust.refusal_ = std::move(why);
  return trust;
}

bool FileTrust::LetThrough(CommandHost& host, const std::string& path, const RegionBuffer& file,
                           FileSigner& signer) const {
  const FileTrustCheck check = Check(path, file.Bytes());
  if (!check.Checked) return true;
  host.AppendLog(check.Line);
  signer.KeyId = check.KeyId;
  signer.Comment = check.Comment;
  return check.Allowed;
}

FileTrustCheck FileTrust::Check(const std::string& path, std::span<const std::uint8_t> file) const {
  FileTrustCheck result;
  // Comes before the look at the keys: RefusingAll leaves keys_ empty and require_ false, so
  // further down an unsigned file would be let through.
  if (!refusal_.empty()) {
    result.Checked = true;
    result.Allowed = false;
    result.Line = "Signature: " + refusal_ + "; nothing is sent";
    return result;
  }
  if (!Configured()) return result;
  result.Checked = true;
  const std::string signatureFile = SignatureFileOf(path);
  const SignatureCheck check = CheckFileSignature(file, signatureFile, keys_);
  result.Line = SignatureLine(check, path, signatureFile);
  switch (check.Verdict) {
    case SignatureVerdict::Good:
      result.KeyId = check.KeyId;
      result.Comment = check.TrustedComment;
      break;
    case SignatureVerdict::NoSignature:
      if (require_) {
        result.Allowed = false;
        result.Line += "; a signature is required: nothing is sent";
      } else {
        result.Line += "; sent unsigned";
      }
      break;
    // Refusing by default also covers a verdict added later.
    default:
      result.Allowed = false;
      result.Line += "; nothing is sent";
      break;
  }
  return result;
}

}  // namespace vireo
