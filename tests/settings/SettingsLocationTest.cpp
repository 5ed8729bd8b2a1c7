// Which settings file the programs read: beside the executable, else the
// user's configuration folder, else the machine's; the first one found is the
// only one read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "settings/IniFile.h"
#include "settings/SettingsLocation.h"
#include "tests/support/TempDir.h"

namespace vireo {
namespace {

namespace fs = std::filesystem;

// The places of one case under a temporary root: the program in bin/, the
// user's home in home/, XDG_CONFIG_HOME (when the case sets it) in xdg/, the
// machine's folder in etc/vireo-boot-loader/.
enum Place { kBeside, kXdg, kHomeConfig, kSystem };

struct WhichFileCase {
  const char* Name;
  std::vector<Place> Files;      // the places that hold a VireoBootLoader.ini
  const char* ConfigHome;        // XDG_CONFIG_HOME: "<xdg>" the case's folder, or as written
  std::optional<Place> Expected;  // none: no file, the name beside the program
};

class SettingsFileWins : public ::testing::TestWithParam<WhichFileCase> {
 protected:
  std::string Root() const { return dir_.Path(); }
  std::string PathOf(Place place) const {
    switch (place) {
      case kBeside: return Root() + "/bin/VireoBootLoader.ini";
      case kXdg: return Root() + "/xdg/vireo-boot-loader/VireoBootLoader.ini";
      case kHomeConfig: return Root() + "/home/.config/vireo-boot-loader/VireoBootLoader.ini";
      case kSystem: return Root() + "/etc/vireo-boot-loader/VireoBootLoader.ini";
    }
    return {};
  }
  void Put(Place place) const {
    const fs::path file = PathOf(place);
    fs::create_directories(file.parent_path());
    const std::string text = "[Settings]\nFormCaption=" + file.string() + "\n";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    test::TempDir::WriteTo(file.string(), bytes);
  }
  TSettingsPlaces Places(const char* configHome) const {
    std::string xdg = configHome;
    if (xdg == "<xdg>") xdg = Root() + "/xdg";
    return {Root() + "/bin/VireoBootLoader.ini", xdg, Root() + "/home", Root() + "/etc/vireo-boot-loader"};
  }

  test::TempDir dir_;
};

TEST_P(SettingsFileWins, TheFirstFileFoundIsTheOneRead) {
  const WhichFileCase& c = GetParam();
  fs::create_directories(Root() + "/bin");
  for (Place place : c.Files) Put(place);

  const std::string found = FindSettingsFile(Places(c.ConfigHome));
  EXPECT_EQ(found, PathOf(c.Expected.value_or(kBeside)));
  // Only that file counts: its caption, never one of the files after it.
  const std::string caption = TIniFile(found).ReadString("Settings", "FormCaption", "KR-70 Boot Loader");
  EXPECT_EQ(caption, c.Expected ? PathOf(*c.Expected) : "KR-70 Boot Loader");
}

INSTANTIATE_TEST_SUITE_P(
    Places, SettingsFileWins,
    ::testing::Values(
        WhichFileCase{"NoFileAnywhere", {}, "<xdg>", std::nullopt},
        WhichFileCase{"BesideTheProgramBeatsEveryOther", {kBeside, kXdg, kHomeConfig, kSystem}, "<xdg>", kBeside},
        WhichFileCase{"UsersFileBeatsTheMachines", {kXdg, kSystem}, "<xdg>", kXdg},
        WhichFileCase{"ConfigHomeSetHidesDotConfig", {kHomeConfig, kSystem}, "<xdg>", kSystem},
        WhichFileCase{"ConfigHomeUnsetMeansDotConfig", {kHomeConfig, kSystem}, "", kHomeConfig},
        WhichFileCase{"ConfigHomeRelativeIsIgnored", {kHomeConfig}, "xdg", kHomeConfig},
        WhichFileCase{"MachinesFileLast", {kSystem}, "", kSystem},
        WhichFileCase{"MachinesFileWhenTheUsersFolderIsEmpty", {kSystem}, "<xdg>", kSystem}),
    [](const ::testing::TestParamInfo<WhichFileCase>& info) { return std::string(info.param.Name); });

// A folder or a link to nothing where the settings file is looked for is
// that settings file (one that cannot be read, which the programs refuse),
// never passed over for the machine's file with other settings.
TEST(SettingsFileLookup, AFolderOrALinkToNothingOfThatNameIsTheSettingsFile) {
  test::TempDir dir;
  fs::create_directories(dir.Path() + "/etc");
  const std::vector<std::uint8_t> text{'[', 'S', ']', '\n'};
  dir.Write("etc/VireoBootLoader.ini", text);
  fs::create_directories(dir.Path() + "/bin/VireoBootLoader.ini");
  EXPECT_EQ(FindSettingsFile({dir.Path() + "/bin/VireoBootLoader.ini", "", "", dir.Path() + "/etc"}),
            dir.Path() + "/bin/VireoBootLoader.ini");
  fs::create_directories(dir.Path() + "/opt");
  fs::create_symlink(dir.Path() + "/gone.ini", dir.Path() + "/opt/VireoBootLoader.ini");
  EXPECT_EQ(FindSettingsFile({dir.Path() + "/opt/VireoBootLoader.ini", "", "", dir.Path() + "/etc"}),
            dir.Path() + "/opt/VireoBootLoader.ini");
}

TEST(SettingsFileLookup, NamesTheFilesInOrderLeavingOutPlacesNotSet) {
  EXPECT_EQ(SettingsFileCandidates({SettingsFileBeside("/opt/v1.2/VireoBootLoader"), "", "/home/ann/", "/etc/vireo-boot-loader"}),
            (std::vector<std::string>{"/opt/v1.2/VireoBootLoader.ini",
                                      "/home/ann/.config/vireo-boot-loader/VireoBootLoader.ini",
                                      "/etc/vireo-boot-loader/VireoBootLoader.ini"}));
  // No HOME and no XDG_CONFIG_HOME: no user's file.
  EXPECT_EQ(SettingsFileCandidates({"/usr/bin/VireoBootLoader.ini", "", "", "/etc/vireo-boot-loader"}),
            (std::vector<std::string>{"/usr/bin/VireoBootLoader.ini", "/etc/vireo-boot-loader/VireoBootLoader.ini"}));
}

// The running program's places come from its environment.
TEST(SettingsFileLookup, TakesTheUsersFolderFromTheEnvironment) {
  const char* savedHome = std::getenv("HOME");
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> home = savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
  const std::optional<std::string> xdg = savedXdg ? std::optional<std::string>(savedXdg) : std::nullopt;

  setenv("HOME", "/home/ann", 1);
  unsetenv("XDG_CONFIG_HOME");
  TSettingsPlaces places = SystemSettingsPlaces("/usr/bin/VireoBootLoader.ini");
  EXPECT_EQ(SettingsFileCandidates(places)[1], "/home/ann/.config/vireo-boot-loader/VireoBootLoader.ini");
  EXPECT_EQ(places.SystemFolder, "/etc/vireo-boot-loader");
  setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
  places = SystemSettingsPlaces("/usr/bin/VireoBootLoader.ini");
  EXPECT_EQ(SettingsFileCandidates(places)[1], "/srv/conf/vireo-boot-loader/VireoBootLoader.ini");

  if (home) setenv("HOME", home->c_str(), 1); else unsetenv("HOME");
  if (xdg) setenv("XDG_CONFIG_HOME", xdg->c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vireo
