// vireo-boot verify: checks a package's or a font sheet's minisign signature
// with the keys the line trusts, without a device.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/FileImage.h"
#include "base/FileNames.h"
#include "cli/SettingsFile.h"
#include "cli/Subcommands.h"
#include "signing/Minisign.h"
#include "signing/SignatureSettings.h"

namespace vireo::cli {

namespace {

// What the command line fills in; an empty Signature or PublicKeys means the default is worked out
// in Verify.
struct VerifyOptions {
  std::string File;
  std::string Signature;
  std::vector<std::string> PublicKeys;
};

// Settles the keys, then reads the signature, then the file, and hands all three to one check.
// Trouble with the keys exits as a usage error before FILE is looked at; trouble with the file or
// its signature exits as a file error.
int Verify(const VerifyOptions& options) {
  std::vector<std::string> given = options.PublicKeys;
  // Keys from the command line replace those of the settings file, they are not added to them. The
  // settings are not read at all then, so an error in them cannot stop the run.
  if (given.empty()) {
    const SignatureSettings settings = ReadSignatureSettings(SettingsFileName());
    if (!settings.Error.empty()) {
      std::cerr << "vireo-boot: " << settings.Error << "\n";
      return kExitUsage;
    }
    given = settings.Keys;
  }
  if (given.empty()) {
    std::cerr << "vireo-boot: no public key to check with: give --public-key, or Key= in the [Signature] section of "
              << SettingsFileName() << "\n";
    return kExitUsage;
  }
  std::vector<MinisignPublicKey> keys;
  for (const std::string& text : given) {
    std::string why;
    const auto key = LoadMinisignPublicKey(text, why);
    // One key that cannot be loaded refuses the whole run, even when another given key would have
    // matched.
    if (!key) {
      std::cerr << "vireo-boot: " << why << "\n";
      return kExitUsage;
    }
    keys.push_back(*key);
  }
  // The signature first: a package without one (or with one that cannot
  // be read) is not read at all.
  const std::string signatureFile = options.Signature.empty() ? SignatureFileOf(options.File) : options.Signature;
  const SignatureFileText signature = ReadSignatureFile(signatureFile);
  RegionBuffer file;
  std::error_code error;
  // Asked before the signature is judged, so a mistyped FILE is reported as such and not as a
  // missing signature. The link itself is looked at, so a dangling link passes here and fails on
  // loading. The error code overload does not throw, and a status that cannot be read counts as
  // not there.
  if (!std::filesystem::exists(std::filesystem::symlink_status(SystemPath(options.File), error))) {
    std::cerr << "vireo-boot: " << EFOpenError(options.File).what() << "\n";
    return kExitFileError;
  }
  if (signature.Present && signature.Damage.empty()) {
    try {
      file = LoadWholeFile(options.File);
    } catch (const std::exception& e) {
      std::cerr << "vireo-boot: " << e.what() << "\n";
      return kExitFileError;
    }
  }
  // When the signature is absent or damaged, `file` was never loaded, so the verdict then has to
  // come from `signature` alone.
  const SignatureCheck check = CheckSignatureFileText(file.Bytes(), signature, keys);
  const std::string line = SignatureLine(check, options.File, signatureFile);
  // Good is the one verdict that exits 0 and writes to stdout; a script can rely on the exit
  // status without reading the line.
  if (check.Verdict == SignatureVerdict::Good) {
    std::cout << line << "\n" << std::flush;
    return kExitOk;
  }
  std::cerr << "vireo-boot: " << line << "\n";
  return kExitFileError;
}

}  // namespace

// Parsing happens after this function has returned, so the options live in a shared_ptr that both
// lambdas copy. `action` is held by reference and must outlive the parse.
void AddVerifyCommand(CLI::App& app, CommandAction& action) {
  auto options = std::make_shared<VerifyOptions>();
  CLI::App* command = app.add_subcommand(
      "verify",
      "Check the minisign signature of a firmware package or a font sheet, without a device. Exit 0 "
      "when it is good (the key id and the trusted comment on stdout), 3 when it is missing, damaged, "
      "by a key that is not trusted, or does not match the file (the reason on stderr).");
  command->add_option("FILE", options->File, "Firmware package (.fw) or font sheet")->required();
  command->add_option("--signature", options->Signature, "Signature file (default: FILE.minisig)");
  command->add_option("--public-key", options->PublicKeys,
                      "A trusted minisign public key: its base64 text, or a .pub file; repeatable. Default: "
                      "Key= to Key9= of the settings file's [Signature] section");
  // The callback only stores the work: Verify runs when the caller invokes `action`, with the
  // options already filled in.
  command->callback([&action, options] { action = [options] { return Verify(*options); }; });
}

}  // namespace vireo::cli
