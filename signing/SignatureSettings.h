#pragma once

#include <string>
#include <vector>

namespace vireo {

// The keys a line trusts and whether every file must be signed, from the
// settings file:
//   [Signature]
//   Key=RWQ7rzQt2GwpSP2IwNF2PRQaMEPWrl33CBbdo9SJg4NnSX/hrgqyxO0M
//   Key2=C:\keys\fonts.pub
//   Require=yes
// Key, then Key2 to Key9: each a minisign public key or a .pub file's name.
struct SignatureSettings {
  std::vector<std::string> Keys;
  bool Require = false;
  // A Require value that is neither yes nor no, or a settings file that is
  // there but cannot be read (SettingsReadError).
  std::string Error;
};

// A file that is missing gives no key and no requirement. One that is there
// but cannot be read (no access, a folder, a FIFO) gives Error: what it
// holds may ask for signatures, so it is never taken for none.
SignatureSettings ReadSignatureSettings(const std::string& settingsFileName);

class TIniFile;

// What the settings file's [Signature] section holds that is not read, one
// text each, for the programs to say at their start: a key named Key10 or
// beyond ("[Signature] Key10 in FILE is not read: the keys are Key and Key2
// to Key9"), which a line engineer adding a tenth key would otherwise take
// for trusted.
std::vector<std::string> SignatureSettingsNotes(const TIniFile& file, const std::string& fileName);

}  // namespace vireo
