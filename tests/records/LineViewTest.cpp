// The line view's side of the database, against the throwaway PostgreSQL
// (VIREO_TEST_DB): schema version 3 made from version 2 in place with what
// version 2's stations use left as they use it, the stations' reports of
// their life written, brought up to date, ended and gone silent (last_seen
// set back in SQL, never a 30 s sleep), the counts, hours and failures by
// cause of a span matching its records, a board found by serial number and
// by record id, the reports sent from the record sender's thread, and a
// million older records that cost the view nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "records/Journal.h"
#include "records/LineView.h"
#include "records/RecordDatabase.h"
#include "records/RecordSender.h"
#include "support/GeneratedRecords.h"
#include "support/TcpProxy.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace vireo::records {
namespace {

using Kind = DatabaseError::Kind;

// A test's own database, made with vireo-boot's tables.
class LineViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<test::TestDatabase> made = test::TestDatabase::Make()) db_.emplace(std::move(*made));
    if (!db_) GTEST_SKIP() << "VIREO_TEST_DB is not set: no PostgreSQL to test against";
    ASSERT_FALSE(db_->Name().empty()) << "cannot make a database on the test server";
  }
  DatabaseAddress Address() const { return {db_->Connection(), db_->Password()}; }
  std::unique_ptr<RecordDatabase> Open() const { return RecordDatabase::Connect(Address()); }
  std::unique_ptr<RecordDatabase> Initialised() const {
    auto database = Open();
    database->Initialise();
    return database;
  }
  std::string Sql(const std::string& sql) const {
    std::string error;
    const std::vector<std::string> rows = db_->Rows(sql, &error);
    EXPECT_EQ(error, "") << sql;
    return rows.empty() ? std::string() : rows.front();
  }

  std::optional<test::TestDatabase> db_;
};

BoardRecord Record(const std::string& time, const std::string& station, const std::string& port,
                   const std::string& outcome) {
  BoardRecord record;
  record.Time = time;
  record.Station = station;
  record.Operator = "jkowalska";
  record.ToolVersion = "1.0.0";
  record.Command = "upgrade";
  record.Port = port;
  record.File = "device-5-v5.fw";
  record.Outcome = outcome;
  record.ExitStatus = outcome == "passed" ? 0 : 1;
  record.RecordId = NewRecordId();
  record.Regions = 3;
  record.RegionsSent = outcome == "passed" ? 3 : 1;
  if (outcome != "passed") {
    record.Failure.Kind = outcome == "interrupted" ? "interrupted" : "port_lost";
    record.LastLogLine = "Port disconnected.";
  }
  return record;
}

BoardRecord Failed(const std::string& time, const std::string& station, const std::string& port,
                   const std::string& kind, std::vector<std::string> attempts = {}) {
  BoardRecord record = Record(time, station, port, "failed");
  record.Failure.Kind = kind;
  record.Failure.Attempts = std::move(attempts);
  if (kind == "page_attempts") {
    record.Failure.Region = "flash";
    record.Failure.Page = 201;
  }
  return record;
}

StationLife Life(const std::string& runId, const std::string& station) {
  StationLife life;
  life.RunId = runId;
  life.Station = station;
  life.MachineId = "0f8fad5bd9cb469fa16570867728950e";
  life.Host = station;
  life.Command = "upgrade";
  life.File = "/srv/fw/device-5-v5.fw";
  life.Sha256 = std::string(64, 'a');
  life.SignerKeyId = "E5A9D2B1C0FF0011";
  life.SignerComment = "release 5";
  life.Operator = "jkowalska";
  life.ToolVersion = "1.1.0";
  life.Started = "2026-12-01T06:01:00.000Z";
  life.Ports = {{"COM1", "running", 3, 1, 0}, {"COM2", "waiting", 2, 0, 0}};
  life.Passed = 5;
  life.Failed = 1;
  return life;
}

const LineSpan kShift{"2026-12-01T06:00:00.000Z", "2026-12-01T14:00:00.000Z", "06:00,14:00,22:00"};

const LineStation* Find(const LineView& view, const std::string& name) {
  for (const LineStation& s : view.Stations) {
    if (s.Station == name) return &s;
  }
  return nullptr;
}

// --- The schema ---------------------------------------------------------------

// The tables of version 2, as vireo-boot of that version made them: version
// 3's additions taken away from a new database.
void MakeVersion2(const test::TestDatabase& db) {
  for (const char* sql : {"DROP TABLE vireo_station_life", "DROP INDEX vireo_records_station",
                          "DROP INDEX vireo_records_serial", "ALTER TABLE vireo_schema DROP COLUMN full_version",
                          "UPDATE vireo_schema SET version = 2"}) {
    std::string error;
    db.Rows(sql, &error);
    ASSERT_EQ(error, "") << sql;
  }
}

TEST_F(LineViewTest, Version2IsBroughtUpInPlaceAndItsStationsKeepWorking) {
  auto made = Initialised();
  made->Insert(Record("2026-12-01T06:10:00.000Z", "line1-a", "COM1", "passed"));
  MakeVersion2(*db_);

  // This vireo-boot asks for db init; the tables stay as they are.
  auto station = Open();
  const std::string asked = [&] {
    try {
      station->CheckSchema();
    } catch (const DatabaseError& e) {
      EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(Kind::SchemaMissing));
      return std::string(e.what());
    }
    return std::string("no error");
  }();
  EXPECT_NE(asked.find("version 2"), std::string::npos) << asked;
  EXPECT_NE(asked.find("db init"), std::string::npos) << asked;

  EXPECT_EQ(Open()->Initialise(), 2);
  EXPECT_EQ(Open()->Initialise(), kSchemaVersion);  // once only
  EXPECT_EQ(Sql("SELECT version || ',' || full_version FROM vireo_schema"), "2,3");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM vireo_records"), "1");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM pg_indexes WHERE indexname IN ('vireo_records_station', 'vireo_records_serial', "
                "'vireo_station_life_seen')"),
            "3");
  Open()->CheckSchema();

  // What a station of version 2 does, as its own SQL: it reads the version
  // it needs (its own, so it goes on), stores its records in the columns it
  // knows, reserves numbers, claims ports; and the view sees it as too old
  // to report its life.
  EXPECT_EQ(Sql("SELECT MAX(version) FROM vireo_schema"), "2");
  Sql("INSERT INTO vireo_records (\"time\", station, operator, tool_version, command, port, device, usb_vendor_id, "
      "usb_product_id, usb_serial, \"file\", file_sha256, file_crc32, outcome, \"exit\", last_log_line, regions_sent, "
      "regions, failed_answers, seconds, board, signature_key_id, signature_comment, record_id, serial, "
      "serial_counter, machine_id, failure_kind, failure_region, failure_page, failure_attempts) VALUES "
      "('2026-12-01T07:00:00.000Z', 'line1-old', 'op', '1.0.0', 'upgrade', 'COM9', '', '', '', '', 'f.fw', '', '', "
      "'failed', 1, 'Region flash refused.', 0, 3, 5, 2.5, 1, '', '', 'old-1', '', '', 'm', 'page_attempts', 'flash', "
      "7, 'checksum no_answer checksum')");
  Sql("INSERT INTO vireo_stations (station, machine_id, port, run_id, beat) VALUES ('line1-old', 'm', 'COM9', 'r', 0)");
  Sql("INSERT INTO vireo_counters (name, next_value, created_at) VALUES ('c', 1, '2026-12-01')");
  Sql("UPDATE vireo_counters SET next_value = next_value + 1 WHERE name = 'c'");

  auto viewer = Open();
  viewer->CheckSchema();
  const LineView view = ReadLineView(*viewer, kShift);
  const LineStation* old = Find(view, "line1-old");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->State, "too_old");
  EXPECT_EQ(old->ToolVersion, "1.0.0");
  EXPECT_EQ(old->Failed, 1);
  ASSERT_EQ(old->Failures.size(), 1u);
  EXPECT_EQ(old->Failures[0].Cause, "checksum");
}

TEST_F(LineViewTest, ANewerSchemaThatOnlyAddsIsUsedAndOneThatNeedsMoreIsRefused) {
  Initialised();
  // Version 4 of a later vireo-boot, whose additions a program of version
  // 2 may ignore: this one uses it, and leaves it as it is.
  Sql("UPDATE vireo_schema SET full_version = 4");
  EXPECT_EQ(Open()->Initialise(), 4);
  EXPECT_EQ(Sql("SELECT version || ',' || full_version FROM vireo_schema"), "2,4");
  auto station = Open();
  station->CheckSchema();
  station->Insert(Record("2026-12-01T06:10:00.000Z", "line1-a", "COM1", "passed"));
  station->ReportLife(Life("run-1", "line1-a"));
  // One that programs of version 4 alone may use.
  Sql("UPDATE vireo_schema SET version = 4");
  for (const auto& call : std::vector<std::function<void()>>{[&] { Open()->CheckSchema(); },
                                                            [&] { Open()->Initialise(); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(Kind::SchemaTooNew)) << e.what();
    }
  }
}

// --- The stations' life ---------------------------------------------------------

TEST_F(LineViewTest, AReportIsOneRowANewerOneUpdatesAndSilenceOrEndSays) {
  auto database = Initialised();
  StationLife life = Life("11111111-1111-4111-8111-111111111111", "line1-a");
  database->ReportLife(life);
  const std::string first = Sql("SELECT last_seen FROM vireo_station_life");
  life.Passed = 9;
  life.Ports[0].State = "leaving";
  database->ReportLife(life);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM vireo_station_life"), "1");
  EXPECT_EQ(Sql("SELECT passed || ',' || state FROM vireo_station_life"), "9,running");
  EXPECT_GE(Sql("SELECT last_seen FROM vireo_station_life"), first);
  // The database's clock, in UTC, whatever the station's.
  EXPECT_EQ(Sql("SELECT abs(extract(epoch FROM (CURRENT_TIMESTAMP AT TIME ZONE 'UTC') - last_seen)) < 60 "
                "FROM vireo_station_life"),
            "t");

  // A span before the run started: not there. One it runs through: there,
  // though it has no record yet.
  LineView view = ReadLineView(*database, {"2026-11-01T00:00:00.000Z", "2026-12-01T06:00:00.000Z", ""});
  EXPECT_EQ(Find(view, "line1-a"), nullptr);
  const std::string now = Sql("SELECT to_char(CURRENT_TIMESTAMP AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')");
  const LineSpan today{"2000-01-01T00:00:00.000Z", "2100-01-01T00:00:00.000Z", ""};
  view = ReadLineView(*database, today);
  const LineStation* s = Find(view, "line1-a");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->State, "running");
  EXPECT_EQ(s->MachineId, life.MachineId);
  EXPECT_EQ(s->Sha256, life.Sha256);
  EXPECT_EQ(s->SignerKeyId, life.SignerKeyId);
  EXPECT_EQ(s->ToolVersion, "1.1.0");
  EXPECT_EQ(s->Started, life.Started);
  ASSERT_EQ(s->Ports.size(), 2u);
  EXPECT_EQ(s->Ports[0].Name, "COM1");
  EXPECT_EQ(s->Ports[0].State, "leaving");
  EXPECT_EQ(s->Passed, 0);  // counts are the records', not the report's
  EXPECT_EQ(view.Time.substr(0, 13), now.substr(0, 13));
  EXPECT_EQ(s->LastSeen.size(), 24u) << s->LastSeen;

  // 31 s without a word: not reporting. 29 s: still running.
  for (const auto& [seconds, state] : {std::pair<int, const char*>{29, "running"}, {31, "not_reporting"}}) {
    Sql("UPDATE vireo_station_life SET last_seen = (CURRENT_TIMESTAMP AT TIME ZONE 'UTC') - INTERVAL '" +
        std::to_string(seconds) + " seconds'");
    EXPECT_EQ(Find(ReadLineView(*database, today), "line1-a")->State, state) << seconds;
  }
  // A last report stamped later than the database's now (PostgreSQL's
  // 'infinity', read as 9999-12-31): nothing says the station is there now.
  Sql("UPDATE vireo_station_life SET last_seen = 'infinity'");
  EXPECT_EQ(Find(ReadLineView(*database, today), "line1-a")->State, "not_reporting");
  // Its last report says it ended: ended, however long ago.
  life.Ended = true;
  database->ReportLife(life);
  Sql("UPDATE vireo_station_life SET last_seen = last_seen - INTERVAL '1 hour'");
  EXPECT_EQ(Find(ReadLineView(*database, today), "line1-a")->State, "ended");

  // Started again: the newest run is the station's.
  StationLife again = Life("22222222-2222-4222-8222-222222222222", "line1-a");
  again.File = "/srv/fw/device-5-v6.fw";
  database->ReportLife(again);
  view = ReadLineView(*database, today);
  s = Find(view, "line1-a");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->State, "running");
  EXPECT_EQ(s->File, again.File);
}

TEST(LifePortsTest, PortsFitTheirColumnAndComeBack) {
  std::vector<LifePort> ports;
  for (int i = 0; i < 200; ++i) ports.push_back({"/dev/serial/by-path/pci-0000:00:14.0-usb-0:" + std::to_string(i), "waiting", i, 1, 0});
  const std::string text = LifePortsJson(ports, 8000);
  EXPECT_LE(text.size(), 8000u);
  const std::vector<LifePort> back = LifePortsOfJson(text);
  ASSERT_GT(back.size(), 10u);
  ASSERT_LT(back.size(), ports.size());  // the last left out, not cut in the middle
  EXPECT_EQ(back[7].Name, ports[7].Name);
  EXPECT_EQ(back[7].Passed, 7);
  for (const char* bad : {"", "{", "{\"name\": 1}", "[1, \"x\", {\"passed\": \"3\"}]"}) {
    for (const LifePort& p : LifePortsOfJson(bad)) EXPECT_EQ(p.Passed, 0) << bad;
  }
}

// --- What the view counts -----------------------------------------------------

TEST(FailureCauseTest, PageAttemptsAreCountedByTheirMostFrequentKind) {
  struct Case {
    const char* kind;
    const char* attempts;
    const char* cause;
  } cases[] = {
      {"page_attempts", "checksum checksum no_answer damaged checksum", "checksum"},
      {"page_attempts", "no_answer unknown:122 unknown:7 unknown:122 no_answer unknown:3", "unknown"},
      {"page_attempts", "damaged no_answer", "no_answer"},                  // as often: the last attempt's
      {"page_attempts", "checksum damaged damaged checksum no_answer", "checksum"},  // the first of the most
      {"page_attempts", "refused-by-nobody", "unknown"},
      {"page_attempts", "", "unknown"},
      {"port_lost", "", "port_lost"},
      {"wrong_version", "checksum", "wrong_version"},
      {"", "", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(FailureCause(c.kind, c.attempts), c.cause) << c.kind << " / " << c.attempts;
}

TEST_F(LineViewTest, CountsHoursAndFailuresAreTheSpansRecords) {
  auto database = Initialised();
  const std::vector<BoardRecord> records = {
      // Before the span and at its end: not counted.
      Record("2026-12-01T05:59:59.999Z", "line1-a", "COM1", "failed"),
      Record("2026-12-01T14:00:00.000Z", "line1-a", "COM1", "failed"),
      Record("2026-12-01T06:00:00.000Z", "line1-a", "COM1", "passed"),
      Record("2026-12-01T06:20:00.000Z", "line1-a", "COM2", "passed"),
      Failed("2026-12-01T06:40:00.000Z", "line1-a", "COM2", "page_attempts", {"checksum", "checksum", "no_answer"}),
      Failed("2026-12-01T07:05:00.000Z", "line1-a", "COM2", "page_attempts", {"no_answer", "no_answer", "checksum"}),
      Record("2026-12-01T07:10:00.000Z", "line1-a", "COM1", "interrupted"),
      Record("2026-12-01T07:30:00.000Z", "line1-a", "COM1", "passed"),
      Failed("2026-12-01T09:00:00.000Z", "line1-b", "COM1", "port_lost"),
      Failed("2026-12-01T09:30:00.000Z", "line1-b", "COM1", "page_attempts", {"checksum", "checksum", "checksum"}),
      Record("2026-12-01T09:40:00.000Z", "line1-b", "COM1", "passed"),
  };
  for (const BoardRecord& r : records) database->Insert(r);
  database->ReportLife(Life("run-a", "line1-a"));
  // Its report seen in the span.
  Sql("UPDATE vireo_station_life SET last_seen = TIMESTAMP '2026-12-01 07:31:00'");

  const LineView view = ReadLineView(*database, kShift);
  EXPECT_EQ(view.Records, 9);
  ASSERT_EQ(view.Stations.size(), 2u);
  // Newest problem first: b failed at 09:30, a at 07:05.
  EXPECT_EQ(view.Stations[0].Station, "line1-b");
  const LineStation& a = view.Stations[1];
  const LineStation& b = view.Stations[0];
  EXPECT_EQ(a.State, "not_reporting");  // last seen at 07:31, long before the database's now
  EXPECT_EQ(b.State, "too_old");
  EXPECT_EQ(std::vector<int>({a.Passed, a.Failed, a.Interrupted}), std::vector<int>({3, 2, 1}));
  EXPECT_EQ(std::vector<int>({b.Passed, b.Failed, b.Interrupted}), std::vector<int>({1, 2, 0}));
  EXPECT_EQ(a.LastProblem, "2026-12-01T07:05:00.000Z");
  EXPECT_EQ(b.LastProblem, "2026-12-01T09:30:00.000Z");
  // Ports: the report's state, the records' counts.
  ASSERT_EQ(a.Ports.size(), 2u);
  EXPECT_EQ(a.Ports[0].Name, "COM1");
  EXPECT_EQ(a.Ports[0].State, "running");
  EXPECT_EQ(std::vector<int>({a.Ports[0].Passed, a.Ports[0].Failed, a.Ports[0].Interrupted}), std::vector<int>({2, 0, 1}));
  EXPECT_EQ(std::vector<int>({a.Ports[1].Passed, a.Ports[1].Failed}), std::vector<int>({1, 2}));
  // Hours.
  ASSERT_EQ(a.Hours.size(), 2u);
  EXPECT_EQ(a.Hours[0].Hour, "2026-12-01T06:00:00.000Z");
  EXPECT_EQ(std::vector<int>({a.Hours[0].Passed, a.Hours[0].Failed, a.Hours[0].Interrupted}), std::vector<int>({2, 1, 0}));
  EXPECT_EQ(std::vector<int>({a.Hours[1].Passed, a.Hours[1].Failed, a.Hours[1].Interrupted}), std::vector<int>({1, 1, 1}));
  ASSERT_EQ(b.Hours.size(), 1u);
  EXPECT_EQ(b.Hours[0].Hour, "2026-12-01T09:00:00.000Z");
  // Rate: 6 boards from 06:00 to 07:30, the 5 after the first in 1.5 h.
  ASSERT_TRUE(a.BoardsPerHour.has_value());
  EXPECT_NEAR(*a.BoardsPerHour, 5 / 1.5, 1e-9);
  // Failures by cause: the line's and each station's, most first.
  std::map<std::string, int> line;
  for (const LineCause& c : view.Failures) line[c.Cause] = c.Count;
  EXPECT_EQ(line, (std::map<std::string, int>{{"checksum", 2}, {"no_answer", 1}, {"port_lost", 1}}));
  EXPECT_EQ(view.Failures[0].Cause, "checksum");
  ASSERT_EQ(a.Failures.size(), 2u);
  ASSERT_EQ(b.Failures.size(), 2u);
  EXPECT_EQ(a.Failures[0].Count + a.Failures[1].Count, a.Failed);

  // The /status document.
  const nlohmann::json doc = nlohmann::json::parse(LineViewJson(view));
  EXPECT_EQ(doc["span"]["since"], kShift.Since);
  EXPECT_EQ(doc["span"]["shifts"], "06:00,14:00,22:00");
  EXPECT_EQ(doc["records"], 9);
  ASSERT_EQ(doc["stations"].size(), 2u);
  const nlohmann::json& ja = doc["stations"][1];
  EXPECT_EQ(ja["station"], "line1-a");
  EXPECT_EQ(ja["state"], "not_reporting");
  EXPECT_EQ(ja["boards"], 6);
  EXPECT_DOUBLE_EQ(ja["yield_percent"].get<double>(), 60.0);
  EXPECT_EQ(ja["signer_key_id"], "E5A9D2B1C0FF0011");
  EXPECT_EQ(ja["ports"][1]["failed"], 2);
  EXPECT_EQ(ja["hours"][0]["hour"], "2026-12-01T06:00:00.000Z");
  EXPECT_TRUE(doc["stations"][0]["sha256"].is_null());  // too old to say
  EXPECT_TRUE(doc["stations"][0]["boards_per_hour"].is_number());
  for (const char* key : {"station", "machine_id", "state", "last_seen", "started", "command", "file", "sha256",
                          "signer_key_id", "signer_comment", "operator", "tool_version", "passed", "failed",
                          "interrupted", "boards", "yield_percent", "boards_per_hour", "last_problem", "ports", "hours",
                          "failures"}) {
    EXPECT_TRUE(ja.contains(key)) << key;
  }
  EXPECT_EQ(doc["failures"][0]["cause"], "checksum");
  EXPECT_EQ(doc["failures"][0]["count"], 2);

  // An empty span: nothing, and no error.
  const LineView none = ReadLineView(*database, {"2030-01-01T00:00:00.000Z", "2030-01-02T00:00:00.000Z", ""});
  EXPECT_TRUE(none.Stations.empty());
  EXPECT_EQ(none.Records, 0);
  EXPECT_THROW(ReadLineView(*database, {"yesterday", "today", ""}), DatabaseError);
}

TEST_F(LineViewTest, ABoardIsFoundByItsSerialNumberAndByItsRecordId) {
  auto database = Initialised();
  BoardRecord first = Failed("2026-12-01T06:40:00.000Z", "line1-a", "COM2", "page_attempts", {"checksum"});
  BoardRecord second = Record("2026-12-01T06:45:00.000Z", "line1-b", "COM1", "passed");
  BoardRecord other = Record("2026-12-01T06:46:00.000Z", "line1-b", "COM1", "passed");
  first.Serial = second.Serial = "20000417";
  other.Serial = "20000418";
  for (const BoardRecord* r : {&second, &other, &first}) database->Insert(*r);
  const std::vector<BoardRecord> tries = RecordsOfSerial(*database, "20000417");
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[0].RecordId, first.RecordId);  // oldest first
  EXPECT_EQ(tries[0].Failure.Kind, "page_attempts");
  EXPECT_EQ(tries[1].RecordId, second.RecordId);
  EXPECT_TRUE(RecordsOfSerial(*database, "2000041").empty());
  EXPECT_TRUE(RecordsOfSerial(*database, "").empty());
  EXPECT_TRUE(RecordsOfSerial(*database, "' OR '1' = '1").empty());
  const std::vector<BoardRecord> byId = RecordsOfId(*database, other.RecordId);
  ASSERT_EQ(byId.size(), 1u);
  EXPECT_EQ(byId[0].Serial, "20000418");
  EXPECT_TRUE(RecordsOfId(*database, std::string(100, 'x')).empty());

  const nlohmann::json doc = nlohmann::json::parse(LineRecordsJson(tries));
  ASSERT_EQ(doc["records"].size(), 2u);
  EXPECT_EQ(doc["records"][0]["serial"], "20000417");
  EXPECT_EQ(doc["records"][0]["failure"]["kind"], "page_attempts");
  EXPECT_EQ(nlohmann::json::parse(LineRecordsJson({}))["records"].size(), 0u);
  EXPECT_FALSE(doc["cut"].get<bool>());
}

// A serial number on many boards (a fixed number written by mistake): the
// lookup brings its first rows and says the answer was cut; each failed
// record carries the cause /status counts it under (a tie of attempts: the
// last attempt's kind).
TEST_F(LineViewTest, ALookupIsBoundedAndCarriesTheServersCause) {
  auto database = Initialised();
  for (int i = 0; i < 5; ++i) {
    BoardRecord r = Failed("2026-12-01T06:4" + std::to_string(i) + ":00.000Z", "line1-a", "COM2", "page_attempts",
                           {"checksum", "no_answer"});
    r.Serial = "7";
    database->Insert(r);
  }
  const std::vector<BoardRecord> found = RecordsOfSerial(*database, "7", 3);
  EXPECT_EQ(found.size(), 4u);  // the most and one more
  const nlohmann::json cut = nlohmann::json::parse(LineRecordsJson(found, 3));
  ASSERT_EQ(cut["records"].size(), 3u);
  EXPECT_TRUE(cut["cut"].get<bool>());
  EXPECT_EQ(cut["records"][0]["time"], "2026-12-01T06:40:00.000Z");
  EXPECT_EQ(cut["records"][0]["cause"], "no_answer");
  EXPECT_EQ(cut["records"][0]["cause"], FailureCause("page_attempts", "checksum no_answer"));
  const nlohmann::json whole = nlohmann::json::parse(LineRecordsJson(RecordsOfSerial(*database, "7", 5), 5));
  EXPECT_EQ(whole["records"].size(), 5u);
  EXPECT_FALSE(whole["cut"].get<bool>());
}

// --- Reports from the record sender's thread ----------------------------------

// The sender reports every few milliseconds here, and the station's end at
// its Finish; a server that hangs keeps neither the station's end nor
// Finish waiting on it.
TEST_F(LineViewTest, TheSenderReportsTheStationsLifeAndItsEnd) {
  Initialised();
  test::TempDir dir;
  Journal journal(dir.Path() + "/journal.jsonl");
  RecordSender sender(journal, Address(), [](const std::string&) {});
  sender.Start(nullptr);
  std::atomic<int> asked{0};
  sender.ReportLife(
      [&] {
        StationLife life = Life("run-s", "line1-a");
        life.Passed = ++asked;
        return life;
      },
      std::chrono::milliseconds(20));
  for (int i = 0; i < 500 && std::stoi(Sql("SELECT COALESCE(MAX(passed), 0) FROM vireo_station_life")) < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(std::stoi(Sql("SELECT passed FROM vireo_station_life")), 3);
  StationLife last = Life("run-s", "line1-a");
  last.Passed = 100;
  sender.LifeEnded(last);
  const int askedAtEnd = asked;
  sender.Finish(std::chrono::seconds(20));
  EXPECT_EQ(Sql("SELECT passed || ',' || state FROM vireo_station_life"), "100,ended");
  EXPECT_EQ(asked, askedAtEnd);  // never asked after the end
}

TEST_F(LineViewTest, AServerThatHangsKeepsNoStationWaiting) {
  Initialised();
  const char* server = std::getenv("VIREO_TEST_DB");
  test::TcpProxy proxy(std::stoi(test::ConnectionPart(server, "Port")));
  ASSERT_NE(proxy.Port(), 0);
  std::string connection = db_->Connection();
  const std::string port = "Port=" + test::ConnectionPart(server, "Port") + ";";
  connection.replace(connection.find(port), port.size(), "Port=" + std::to_string(proxy.Port()) + ";");
  test::TempDir dir;
  Journal journal(dir.Path() + "/journal.jsonl");
  DatabaseAddress address{connection, db_->Password()};
  address.AnswerTimeoutSeconds = 2;
  auto sender = std::make_unique<RecordSender>(journal, address, [](const std::string&) {});
  sender->Start(nullptr);
  sender->ReportLife([] { return Life("run-h", "line1-a"); }, std::chrono::milliseconds(20));
  for (int i = 0; i < 500 && Sql("SELECT COUNT(*) FROM vireo_station_life") != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Sql("SELECT COUNT(*) FROM vireo_station_life"), "1");
  proxy.BlackHole(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a report under way into the hole
  // The station's end takes no turn with the database: it returns while
  // the sender's thread waits for the server (its limit is 7 s here).
  auto ended = std::async(std::launch::async, [&] { sender->LifeEnded(Life("run-h", "line1-a")); });
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ended.wait();
  auto finished = std::async(std::launch::async, [&] { sender->Finish(std::chrono::seconds(1)); });
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  finished.wait();
  sender.reset();
  proxy.BlackHole(false);
  EXPECT_EQ(Sql("SELECT state FROM vireo_station_life"), "running");  // its end never reached the database
}

// --- A million older records ----------------------------------------------------

double MedianMilliseconds(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Two databases with the same shift, one of them with a million older
// records too; the view is read from each in turn, so that whatever else
// loads the machine loads both alike. The view's queries are bounded to the
// span by the indexes: the million cost nothing (a scan of them would take
// tens of times as long).
TEST_F(LineViewTest, AMillionOlderRecordsCostTheShiftsViewNothing) {
  std::optional<test::TestDatabase> busy = test::TestDatabase::Make();
  ASSERT_TRUE(busy && !busy->Name().empty());
  const DatabaseAddress busyAddress{busy->Connection(), busy->Password()};
  auto fresh = Initialised();
  auto old = RecordDatabase::Connect(busyAddress);
  old->Initialise();
  // 2 880 boards in the shift (one every 10 s), a million before it.
  const std::string shift = test::GeneratedRecords(2880, "2026-12-01 05:59:59", 10, "shift-");
  std::string error;
  for (const test::TestDatabase* db : {&*db_, &*busy}) {
    db->Rows(shift, &error);
    ASSERT_EQ(error, "");
  }
  busy->Rows(test::GeneratedRecords(1000000, "2026-06-01 00:00:00", 15, "old-"), &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(busy->Value("SELECT COUNT(*) FROM vireo_records"), "1002880");
  for (const test::TestDatabase* db : {&*db_, &*busy}) db->Rows("ANALYZE vireo_records", &error);

  const auto timed = [](RecordDatabase& database) {
    const auto start = std::chrono::steady_clock::now();
    const LineView view = ReadLineView(database, kShift);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(view.Records, 2880);
    return ms;
  };
  timed(*fresh), timed(*old);  // the first read of each warms its caches
  std::vector<double> none, million;
  for (int i = 0; i < 15; ++i) {
    none.push_back(timed(*fresh));
    million.push_back(timed(*old));
  }
  const double a = MedianMilliseconds(none), b = MedianMilliseconds(million);
  RecordProperty("line_view_ms_none", std::to_string(a));
  RecordProperty("line_view_ms_million", std::to_string(b));
  EXPECT_LT(b, 3 * a) << "the shift's view took " << b << " ms with a million older records, " << a << " ms with none";

  // And the board of one older record is found at once too.
  EXPECT_EQ(RecordsOfSerial(*old, "old-123456").size(), 1u);
}

}  // namespace
}  // namespace vireo::records
