/*
 * Checks the JSON text that StationJson makes of a StationView, and the state word of a single
 * port. Views are filled in by hand, turned into text and parsed again, so the checks are on
 * values and not on key order or spacing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/StationJson.h"

namespace vireo::web {
namespace {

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
  // The phase alone does not settle the word: Waiting with a problem text becomes "open_problem",
  // while LockRefused keeps its own word with a text beside it.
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
  for (const char* key : {"device_id", "yield_percent", "boards_per_hour"}) EXPECT_TRUE(doc[key].is_null()) << key;
  EXPECT_TRUE(doc["ports"][0]["last_end"].is_null());
  EXPECT_TRUE(doc["ports"][0]["seconds_left"].is_null());
}

TEST(StationJson, IsOneLineWhateverTheTextsHold) {
  station::StationView view;
  view.File = "line\nbreak.fw";
  view.Operator = "Latin-1 \xE9";  // not UTF-8
  view.Ports.resize(1);
  view.Ports[0].LastLine = "a\r\nb";
  const std::string text = StationJson(view);
  // A line break ends a field in an event stream, so a raw one inside the JSON would cut the event
  // in two.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["file"], "line\nbreak.fw");
  // The lone byte E9 comes out as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  EXPECT_EQ(doc["operator"], "Latin-1 \xEF\xBF\xBD");
}

TEST(StationJson, YieldCountsPassedOutOfPassedAndFailed) {
  station::StationView view;
  view.Total = {3, 1, 2};
  const nlohmann::json doc = nlohmann::json::parse(StationJson(view));
  // 3 / (3 + 1) gives 75; the third count, 2, enters only the 6 boards.
  EXPECT_DOUBLE_EQ(doc["yield_percent"].get<double>(), 75.0);
  EXPECT_EQ(doc["boards"], 6);
}

}  // namespace
}  // namespace vireo::web
