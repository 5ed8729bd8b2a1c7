// Port discovery on Windows: the registry's serial-port map. The cases write
// a map of their own under HKEY_CURRENT_USER; the system's map is read as
// the wine prefix of scripts/test-windows.sh has it (VIREO_TEST_REGISTERED_PORT).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "serial/WindowsRegistryPortSource.h"

namespace vireo {
namespace {

using Names = std::vector<std::string>;

// A value of the test map: REG_SZ text, or another type with raw data.
struct Value {
  std::string Name;
  DWORD Type = REG_SZ;
  // For the text types, Write adds the terminating zero to the stored size; other types are stored
  // byte for byte.
  std::string Data;
};

// Name becomes part of the generated test's name, so it must be unique and hold only letters,
// digits and underscores.
struct MapCase {
  const char* Name;
  std::vector<Value> Values;  // written in this order; names in the same order alphabetically
  Names Expected;
};

// Keeps each test on a scratch key whose path ends in the process id, so runs side by side do not
// share a map. The key is deleted before and after each test, and only Write or the test itself
// creates it.
class RegistryMapTest : public ::testing::TestWithParam<MapCase> {
 protected:
  void SetUp() override {
    key_.CurrentUser = true;
    key_.Path = "Software\\VireoBootLoaderTests\\SerialComm" + std::to_string(GetCurrentProcessId());
    // The result is ignored because the key is normally absent here; the call matters when an
    // earlier run with the same process id was cut short.
    RegDeleteTreeA(HKEY_CURRENT_USER, key_.Path.c_str());
  }
  void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, key_.Path.c_str()); }

  void Write(const std::vector<Value>& values) {
    HKEY key = nullptr;
    // Creates the missing parent keys too, and runs even for an empty list, so the EmptyMap case
    // reads a key that exists but has no values.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key_.Path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const Value& v : values) {
      // The size counts the terminating zero for text: "COM10" is stored as 6 bytes, a REG_DWORD
      // as its 4. Empty text is stored with 0 bytes, without even a terminator, which is the
      // harder form for a reader.
      const DWORD size = static_cast<DWORD>(v.Data.size() + ((v.Type == REG_SZ || v.Type == REG_EXPAND_SZ) && !v.Data.empty() ? 1 : 0));
      ASSERT_EQ(RegSetValueExA(key, v.Name.c_str(), 0, v.Type, reinterpret_cast<const BYTE*>(v.Data.c_str()), size),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }

  RegistryPortKey key_;
};

Names NamesOf(const std::vector<SerialPortInfo>& ports) {
  Names names;
  for (const SerialPortInfo& p : ports) names.push_back(p.Name);
  return names;
}

TEST_P(RegistryMapTest, ListsTheDataOrderedByPortNumber) {
  Write(GetParam().Values);
  EXPECT_EQ(NamesOf(ListRegisteredPorts(key_, {})), GetParam().Expected);
}

// The explicit length keeps the three zero bytes; built from the literal alone, the string would
// end after the first byte.
const std::string kDword("\x07\x00\x00\x00", 4);

// Where text order and number order differ, number wins: COM2 comes before COM10. In the REG_DWORD
// case COM7 is kept, but COM2, written after the number, is not expected.
INSTANTIATE_TEST_SUITE_P(
    Maps, RegistryMapTest,
    ::testing::Values(
        MapCase{"ByNumberNotByText", {{"\\Device\\Serial0", REG_SZ, "COM10"}, {"\\Device\\Serial1", REG_SZ, "COM2"},
                                      {"\\Device\\Serial2", REG_SZ, "COM1"}}, {"COM1", "COM2", "COM10"}},
        MapCase{"NameWithoutANumberComesFirst", {{"\\Device\\Serial0", REG_SZ, "COM3"}, {"\\Device\\com0com10", REG_SZ, "CNCA0"},
                                                 {"\\Device\\Serial9", REG_SZ, "COM"}}, {"CNCA0", "COM", "COM3"}},
        MapCase{"ExpandableTextCounts", {{"A", REG_EXPAND_SZ, "COM4"}, {"B", REG_SZ, "COM3"}}, {"COM3", "COM4"}},
        MapCase{"EmptyDataIsAnEmptyName", {{"A", REG_SZ, ""}, {"B", REG_SZ, "COM3"}}, {"", "COM3"}},
        MapCase{"NumberDataEndsTheListingThere", {{"A", REG_SZ, "COM7"}, {"B", REG_DWORD, kDword}, {"C", REG_SZ, "COM2"}},
                {"COM7"}},
        MapCase{"EmptyMap", {}, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// SetUp has deleted the key and nothing writes it again, so both calls meet a key that cannot be
// opened and must return an empty list.
TEST_F(RegistryMapTest, MissingKeyGivesNoPorts) {
  EXPECT_TRUE(ReadRegisteredPorts(key_).empty());
  EXPECT_TRUE(ListRegisteredPorts(key_, {}).empty());
}

TEST_F(RegistryMapTest, EachPortKeepsItsDeviceAndItsFriendlyName) {
  Write({{"\\Device\\Serial4", REG_SZ, "COM5"}, {"\\Device\\VCP0", REG_SZ, "COM12"}});
  // Friendly names are matched by port name: COM12 has an entry and receives it, COM5 has none and
  // keeps an empty description.
  const std::vector<SerialPortInfo> ports = ListRegisteredPorts(key_, {{"COM12", "USB Serial Port (COM12)"}});
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].Name, "COM5");
  EXPECT_EQ(ports[0].DevicePath, "\\Device\\Serial4");
  EXPECT_EQ(ports[0].Description, "");
  EXPECT_EQ(ports[1].Name, "COM12");
  EXPECT_EQ(ports[1].DevicePath, "\\Device\\VCP0");
  EXPECT_EQ(ports[1].Description, "USB Serial Port (COM12)");
}

// A name that no ANSI code page holds comes through whole, in UTF-8, never
// as "?".
TEST_F(RegistryMapTest, NamesOutsideTheAnsiCodePageComeInUtf8) {
  HKEY key = nullptr;
  // Widening char by char is right only because the path is plain ASCII.
  std::wstring path(key_.Path.begin(), key_.Path.end());
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring data = L"COM9";
  // The wide call still takes its size in bytes: (4 + 1) * 2 = 10 for "COM9" and its terminator.
  ASSERT_EQ(RegSetValueExW(key, L"\\Device\\\u041F\u043E\u0440\u0442\u0141", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(data.c_str()), static_cast<DWORD>((data.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const std::vector<SerialPortInfo> ports = ListRegisteredPorts(key_, {});
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].Name, "COM9");
  // Each of the five letters takes two bytes in UTF-8.
  EXPECT_EQ(ports[0].DevicePath, "\\Device\\\xD0\x9F\xD0\xBE\xD1\x80\xD1\x82\xC5\x81");  // \Device\ПортŁ
}

// The system's map as the test prefix has it: the port the script
// registered is listed, in number order, by both listings.
TEST(SystemPortList, ListsTheRegisteredPort) {
  const char* registered = std::getenv("VIREO_TEST_REGISTERED_PORT");
  if (registered == nullptr || *registered == '\0') GTEST_SKIP() << "VIREO_TEST_REGISTERED_PORT names no port";
  // The stale entry shows whether ListPorts replaces the vector's contents; if it were kept, the
  // comparison with ListPortDetails at the end would fail.
  Names names{"left over from the last call"};
  ListPorts(names);
  EXPECT_NE(std::find(names.begin(), names.end(), registered), names.end()) << ::testing::PrintToString(names);
  // A negative result from ComparePortNumbers means that a goes before b; plain string order would
  // put COM10 ahead of COM2.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                             [](const std::string& a, const std::string& b) { return ComparePortNumbers(a, b) < 0; }));
  EXPECT_EQ(NamesOf(ListPortDetails()), names);
}

}  // namespace
}  // namespace vireo
