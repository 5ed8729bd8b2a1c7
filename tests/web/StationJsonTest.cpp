/*
 * Checks the JSON document made from a station's view. Most tests fill a StationView in memory,
 * pass it through StationJson and parse the text back, so they compare values and not spacing or
 * key order. Fields a test leaves alone keep their defaults, and several expectations rest on
 * those defaults coming out as null or as an empty list.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/StationJson.h"

namespace vireo::web {
namespace {

// The problem text changes the word only while the port waits: Waiting with a text becomes
// "open_problem", but LockRefused with one stays "lock_refused".
TEST(StationJson, APortsStateIsOneWord) {
  const struct {
    station::PortPhase phase;
    const char* problem;
    const char* word;
  } rows[] = {
      {station::PortPhase::Waiting, "", "waiting"},
      {station::PortPhase::Waiting, "No such file or directory", "open_problem"},
      {station::PortPhase::Running, "", "running"},
      {station::PortPhase::Leaving, "", "leaving"},
      {station::PortPhase::LockRefused, "held by another Vireo Boot Loader run (pid 812)", "lock_refused"},
      {station::PortPhase::Ended, "", "ended"},
  };
  for (const auto& row : rows) {
    station::PortView port;
    port.Phase = row.phase;
    port.Problem = row.problem;
    EXPECT_EQ(std::string(PortStateName(port)), row.word);
  }
}

TEST(StationJson, WhatIsNotKnownYetIsNull) {
  station::StationView view;
  view.Ports.resize(1);
  const nlohmann::json doc = nlohmann::json::parse(StationJson(view));
  // The keys must be present and hold null: the document is const, and indexing a const nlohmann
  // object by an absent key is undefined, not null.
  for (const char* key : {"device_id", "yield_percent", "boards_per_hour"}) EXPECT_TRUE(doc[key].is_null()) << key;
  EXPECT_TRUE(doc["ports"][0]["last_end"].is_null());
  EXPECT_TRUE(doc["ports"][0]["seconds_left"].is_null());
}

TEST(StationJson, IsOneLineWhateverTheTextsHold) {
  station::StationView view;
  view.File = "line\nbreak.fw";
  // In UTF-8, E9 opens a three-byte sequence that never follows here. By default nlohmann's dump
  // throws on such text; the expected result has the replacement character U+FFFD (EF BF BD) in
  // its place.
  view.Operator = "Latin-1 \xE9";  // not UTF-8
  view.Ports.resize(1);
  view.Ports[0].LastLine = "a\r\nb";
  const std::string text = StationJson(view);
  // Line breaks inside the texts must be written as escapes, and parsing then restores them, as
  // the file name below shows.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["file"], "line\nbreak.fw");
  EXPECT_EQ(doc["operator"], "Latin-1 \xEF\xBF\xBD");
}

TEST(StationJson, YieldCountsPassedOutOfPassedAndFailed) {
  station::StationView view;
  // 3 passed, 1 failed and 2 that are neither: the yield is 3 / (3 + 1) = 75 %, while "boards"
  // counts all 6.
  view.Total = {3, 1, 2};
  const nlohmann::json doc = nlohmann::json::parse(StationJson(view));
  EXPECT_DOUBLE_EQ(doc["yield_percent"].get<double>(), 75.0);
  EXPECT_EQ(doc["boards"], 6);
}

// What the wall's page reads: the station, its clock and shift, the
// shift's failures by cause, the warnings, the target and each port's last
// boards, with null where nothing is known.
TEST(StationJson, TheShiftTheWarningsAndEachPortsLastBoards) {
  station::StationView view;
  view.Station = "line3-pc";
  view.Time = "2027-01-03T14:02:11.123Z";
  view.Shift = {"2027-01-03T13:00:00.000Z", "14:00", "06:00,14:00,22:00"};
  view.Failures = {{"no_answer", 3}, {"checksum", 2}};
  // One warning lacks a port and the other a start time; each empty text must come out as null,
  // not as "".
  view.Warnings = {{"records_waiting", "", "12 records waiting for the database", "2027-01-03T13:03:10.000Z"},
                   {"port_open", "fix-1", "No such file or directory", ""}};
  view.Target = station::TargetView{20, 40, 13, std::nullopt};
  view.Ports.resize(1);
  station::PortView& port = view.Ports[0];
  port.Phase = station::PortPhase::Running;
  port.Attempt = 3;
  port.AttemptsOf = 5;
  // Set on purpose although null is expected: with Attempt at 3 the page is being sent again, and
  // the estimate must be withheld.
  port.SecondsLeft = 4.5;
  port.LastFailure.Kind = "page_attempts";
  port.LastFailure.Region = "flash";
  port.LastFailure.Page = 201;
  // All five attempts ended the same way, so the cause reported is "checksum" and not the kind
  // "page_attempts". The failed board below has no attempts, and its kind "port_lost" is itself
  // the cause.
  port.LastFailure.Attempts = {"checksum", "checksum", "checksum", "checksum", "checksum"};
  port.LastFailurePages = 512;
  port.FailedInARow = 3;
  port.CheckFixture = true;
  // End is left at its default, which the history must show as "passed".
  station::BoardHistoryEntry passed;
  passed.Time = "2027-01-03T14:00:01.000Z";
  passed.Board = 4;
  passed.Seconds = 7.5;
  passed.Serial = "000123";
  passed.RecordId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Serial and RecordId stay empty, so both must be null in the history.
  station::BoardHistoryEntry failed;
  failed.End = station::BoardEnd::Failed;
  failed.Time = "2027-01-03T14:01:00.000Z";
  failed.Board = 5;
  failed.Failure.Kind = "port_lost";
  port.History = {passed, failed};

  const nlohmann::json doc = nlohmann::json::parse(StationJson(view));
  EXPECT_EQ(doc["station"], "line3-pc");
  EXPECT_EQ(doc["time"], "2027-01-03T14:02:11.123Z");
  EXPECT_EQ(doc["shift"], nlohmann::json::parse(R"({"start":"2027-01-03T13:00:00.000Z","start_local":"14:00",
                                                     "shifts":"06:00,14:00,22:00"})"));
  EXPECT_EQ(doc["failures"], nlohmann::json::parse(R"([{"cause":"no_answer","count":3},{"cause":"checksum","count":2}])"));
  EXPECT_EQ(doc["warnings"][0]["port"], nullptr);
  EXPECT_EQ(doc["warnings"][0]["since"], "2027-01-03T13:03:10.000Z");
  EXPECT_EQ(doc["warnings"][1]["port"], "fix-1");
  EXPECT_EQ(doc["warnings"][1]["since"], nullptr);
  EXPECT_EQ(doc["target"], nlohmann::json::parse(R"({"per_port":20,"boards":40,"left":13,"seconds_left":null})"));
  const nlohmann::json& p = doc["ports"][0];
  EXPECT_EQ(p["attempt"], 3);
  EXPECT_TRUE(p["seconds_left"].is_null()) << "a page sent again: no time left as if all were well";
  EXPECT_EQ(p["last_failure"]["cause"], "checksum");
  EXPECT_EQ(p["last_failure"]["page"], 201);
  EXPECT_EQ(p["last_failure"]["pages"], 512);
  EXPECT_EQ(p["failed_in_a_row"], 3);
  EXPECT_EQ(p["check_fixture"], true);
  ASSERT_EQ(p["history"].size(), 2u);
  // The whole object is compared, so a key added to or dropped from a history entry fails here.
  // The serial stays a string, which keeps its leading zeros.
  EXPECT_EQ(p["history"][0], nlohmann::json::parse(R"({"end":"passed","time":"2027-01-03T14:00:01.000Z","board":4,
      "seconds":7.5,"serial":"000123","record_id":"0f8fad5b-d9cb-469f-a165-70867728950e","failure":null})"));
  EXPECT_EQ(p["history"][1]["serial"], nullptr);
  EXPECT_EQ(p["history"][1]["record_id"], nullptr);
  EXPECT_EQ(p["history"][1]["failure"]["cause"], "port_lost");
  // Only the port's last failure was given a page count (512), so a failure in the history has
  // null there.
  EXPECT_EQ(p["history"][1]["failure"]["pages"], nullptr);
}

// A missing target is null, but failures and warnings stay empty arrays, so a reader can loop over
// them without a null check.
TEST(StationJson, NoTargetWithoutCount) {
  station::StationView view;
  const nlohmann::json doc = nlohmann::json::parse(StationJson(view));
  EXPECT_TRUE(doc["target"].is_null());
  EXPECT_TRUE(doc["failures"].is_array() && doc["failures"].empty());
  EXPECT_TRUE(doc["warnings"].is_array() && doc["warnings"].empty());
}

}  // namespace
}  // namespace vireo::web
