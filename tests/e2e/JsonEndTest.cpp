// With --json, the last object of every run is `end`, with the exit status:
// also when the command line cannot be parsed and when the run is refused
// before it began. A script reading the events never waits for an end that
// does not come.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/PackageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using Json = nlohmann::json;

struct JsonEndCase {
  std::string Name;
  std::vector<std::string> Args;  // "PKG" stands for a good package, "BAD" for a broken one
  int Exit;
  std::string Outcome;
};

void PrintTo(const JsonEndCase& c, std::ostream* os) { *os << c.Name; }

class JsonEndTest : public ::testing::TestWithParam<JsonEndCase> {};

TEST_P(JsonEndTest, EveryLineIsAnObjectAndTheLastIsTheEnd) {
  const JsonEndCase& c = GetParam();
  test::TempDir dir;
  const std::string good = dir.Write("good.fw", test::ExamplePackage());
  const std::string bad = dir.Write("bad.fw", {0x04});
  std::vector<std::string> args;
  for (const std::string& arg : c.Args) args.push_back(arg == "PKG" ? good : arg == "BAD" ? bad : arg);

  const test::ProgramRun run = test::RunProgram(VIREO_BOOT, args);
  EXPECT_EQ(run.Status, c.Exit) << run.Err;
  const std::vector<std::string> lines = test::LinesOf(run.Out);
  ASSERT_FALSE(lines.empty()) << "no end; stderr: " << run.Err;
  std::vector<Json> events;
  for (const std::string& line : lines) {
    ASSERT_TRUE(Json::accept(line)) << "not an object: " << line;
    events.push_back(Json::parse(line));
  }
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_NE(events[i]["event"], "end") << lines[i];
  const Json& end = events.back();
  EXPECT_EQ(end["event"], "end");
  EXPECT_EQ(end["exit"], c.Exit);
  EXPECT_EQ(end["outcome"], c.Outcome);
  EXPECT_TRUE(end["time"].is_number());
  EXPECT_TRUE(end["meaning"].is_string());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, JsonEndTest,
    ::testing::Values(
        // Command lines that cannot be parsed.
        JsonEndCase{"UpgradeWithoutPort", {"upgrade", "PKG", "--json"}, 2, "usage-error"},
        JsonEndCase{"SpeedWithoutValue", {"upgrade", "PKG", "--port", "COM1", "--json", "--speed"}, 2, "usage-error"},
        JsonEndCase{"InspectWithoutPackage", {"inspect", "--json"}, 2, "usage-error"},
        JsonEndCase{"UnknownOption", {"ports", "--json", "--colour"}, 2, "usage-error"},
        JsonEndCase{"NoCommand", {"--json"}, 2, "usage-error"},
        JsonEndCase{"CommandWithoutJson", {"pack", "-o", "x.fw", "--json"}, 2, "usage-error"},
        // Refusals before any device is touched.
        JsonEndCase{"SamePortTwice", {"upgrade", "PKG", "--port", "/dev/null", "--port", "/dev/null", "--json"}, 2,
                    "usage-error"},
        JsonEndCase{"BrokenPackage", {"upgrade", "BAD", "--port", "COM1", "--json"}, 3, "file-error"},
        JsonEndCase{"MissingFontSheet", {"fonts", "/nonexistent/font.bmp", "--port", "COM1", "--json"}, 3, "file-error"},
        JsonEndCase{"InspectBrokenPackage", {"inspect", "BAD", "--json"}, 3, "file-error"},
        JsonEndCase{"RecordsBadSince", {"records", "PKG", "--since", "noon", "--json"}, 2, "usage-error"},
        JsonEndCase{"RecordsMissingLog", {"records", "/nonexistent/boards.jsonl", "--json"}, 3, "file-error"},
        // And a run that works.
        JsonEndCase{"InspectGoodPackage", {"inspect", "PKG", "--json"}, 0, "succeeded"}),
    [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace vireo
