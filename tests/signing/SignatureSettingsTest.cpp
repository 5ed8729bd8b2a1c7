#include "signing/SignatureSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/IniFile.h"

namespace vireo {
namespace {

// The keys a line trusts are Key and Key2 to Key9: a key named otherwise that
// looks like one (a tenth, a Key1, a Key01) is said not to be read, so that
// nobody takes it for trusted; other keys of the section are not keys.
TEST(SignatureSettingsNotes, AKeyBeyondKey9IsSaidNotRead) {
  struct Case {
    const char* Name;
    const char* Text;
    std::vector<std::string> Notes;
  };
  const std::string notRead = " in F.ini is not read: the keys are Key and Key2 to Key9";
  const Case cases[] = {
      {"the nine keys", "[Signature]\nKey=a\nKey2=b\nKey9=c\nRequire=yes\n", {}},
      {"a tenth", "[Signature]\nKey=a\nKey10=b\n", {"[Signature] Key10" + notRead}},
      {"Key1 and Key01", "[signature]\nkey1=a\nKey01=b\n", {"[Signature] key1" + notRead, "[Signature] Key01" + notRead}},
      {"a key of another section", "[Database]\nKey10=x\n", {}},
      {"names that are no key", "[Signature]\nKeyring=x\nKeys=y\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(SignatureSettingsNotes(TIniFile::FromText(c.Text), "F.ini"), c.Notes);
  }
}

}  // namespace
}  // namespace vireo
