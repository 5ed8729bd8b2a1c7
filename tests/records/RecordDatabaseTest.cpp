// The line's record database against a real PostgreSQL through unixODBC and
// psqlODBC: the schema made once and a newer one left alone, records stored
// once and read back field by field, hostile texts kept as text, servers that
// cannot be reached or refuse the login, and serial numbers that stay
// distinct while several connections reserve them at once.
//
// The server is named by VIREO_TEST_DB (an ODBC connection string whose user
// may create databases) and VIREO_TEST_DB_PASSWORD, as
// scripts/throwaway-postgres.sh writes them; every test works in a database
// of its own, made for it and dropped after it, so that tests run in parallel.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "records/Odbc.h"
#include "records/RecordDatabase.h"
#include "records/StationClaims.h"
#include "support/RunProgram.h"
#include "support/TcpProxy.h"
#include "support/TempDir.h"

namespace vireo::records {
namespace {

using Kind = DatabaseError::Kind;

// An unset variable and one set to nothing both come back as an empty string, so callers test
// empty() alone and no null pointer reaches std::string.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// `connection` with its Database= attribute (any case) made `database`.
std::string WithDatabase(const std::string& connection, const std::string& database) {
  // The string is cut at each ';' and put together again attribute by attribute. With `database`
  // "t_1", "Server=db;database=a;Uid=u" becomes "Server=db;Database=t_1;Uid=u;": the key is
  // compared in lower case, and the other attributes keep their spelling and order.
  std::string result;
  bool replaced = false;
  std::size_t start = 0;
  while (start < connection.size()) {
    std::size_t end = connection.find(';', start);
    if (end == std::string::npos) end = connection.size();
    std::string attribute = connection.substr(start, end - start);
    std::string key = attribute.substr(0, attribute.find('='));
    // The lambda takes unsigned char because std::tolower is undefined for a negative char, which
    // a byte above 127 may be.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key == "database") {
      attribute = "Database=" + database;
      replaced = true;
    }
    // Each attribute kept gets its own ';' and empty ones are dropped, so the result ends in
    // exactly one ';' whether or not `connection` did. Raw() and the login tests rely on that when
    // they append "PWD=" directly.
    if (!attribute.empty()) result += attribute + ";";
    start = end + 1;
  }
  // Without a Database attribute one is added at the end; otherwise the driver would choose a
  // database itself and the test could work outside its own.
  if (!replaced) result += "Database=" + database + ";";
  return result;
}

// `connection` with its Port= attribute made `port`.
std::string WithPort(const std::string& connection, int port) {
  std::string result;
  std::size_t start = 0;
  while (start < connection.size()) {
    std::size_t end = connection.find(';', start);
    if (end == std::string::npos) end = connection.size();
    std::string attribute = connection.substr(start, end - start);
    std::string key = attribute.substr(0, attribute.find('='));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key == "port") attribute = "Port=" + std::to_string(port);
    if (!attribute.empty()) result += attribute + ";";
    start = end + 1;
  }
  return result;
}

// The port of an ODBC connection string.
int PortOf(const std::string& connection) {
  std::string lower = connection;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t at = lower.find("port=");
  return at == std::string::npos ? 5432 : std::atoi(connection.c_str() + at + 5);
}

// ODBC takes a value in braces literally, ';' included, and a '}' inside it has to be doubled so
// that it does not end the value. "a;b}c" becomes "{a;b}}c}".
std::string Braced(const std::string& value) {
  std::string braced = "{";
  for (char c : value) braced += c == '}' ? std::string("}}") : std::string(1, c);
  return braced + "}";
}

// Runs the action and hands back the error's message, so that a test can go on to check its words.
// A wrong kind is a non-fatal failure and the message is still returned; no error at all gives a
// failure and an empty text. Another type of exception is not caught here and goes up to
// GoogleTest.
std::string Expected(const std::function<void()>& action, Kind kind) {
  try {
    action();
  } catch (const DatabaseError& error) {
    // Both kinds are compared as int so that a failure prints numbers, with the error's own
    // message beside them.
    EXPECT_EQ(static_cast<int>(error.kind()), static_cast<int>(kind)) << error.what();
    return error.what();
  }
  ADD_FAILURE() << "no DatabaseError";
  return {};
}

// A database of the test's own on the server that VIREO_TEST_DB names.
class RecordDatabaseTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, but TearDown still runs.
  // name_ is then still empty, which is how TearDown knows that there is nothing to drop.
  void SetUp() override {
    server_ = Environment("VIREO_TEST_DB");
    password_ = Environment("VIREO_TEST_DB_PASSWORD");
    if (server_.empty()) {
      GTEST_SKIP() << "VIREO_TEST_DB is not set: no PostgreSQL to test against "
                      "(scripts/throwaway-postgres.sh start DIR; source DIR/env)";
    }
    std::random_device random;
    // A database name cannot be a statement parameter, so it is joined into the SQL. Lower-case
    // letters, digits and underscores need no quoting there, and two random numbers keep tests
    // that run at once apart.
    name_ = "t_" + std::to_string(random()) + "_" + std::to_string(random());
    // PostgreSQL refuses CREATE DATABASE inside a transaction block, so no Begin() comes before
    // it. name_ is set first: if this throws, TearDown still tries the drop, and IF EXISTS lets
    // that pass.
    Admin([&](odbc::Connection& admin) { admin.Prepare("CREATE DATABASE " + name_).Execute(); });
  }

  void TearDown() override {
    if (name_.empty()) return;
    // PostgreSQL will not drop a database that has sessions in it. FORCE ends those that a failed
    // test or a slow disconnect has left behind.
    Admin([&](odbc::Connection& admin) { admin.Prepare("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").Execute(); });
  }

  // The server's own database, for what the tests do around vireo-boot.
  void Admin(const std::function<void(odbc::Connection&)>& work) {
    // The password is appended with no separator, so VIREO_TEST_DB has to end in ';'. The
    // connection lives only as long as this call, and an error from `work` passes through to the
    // test.
    odbc::Connection admin(server_ + "PWD=" + Braced(password_) + ";", 5);
    work(admin);
  }

  // The test's database, as vireo-boot reaches it, and in the raw.
  DatabaseAddress Address() const { return {WithDatabase(server_, name_), password_}; }
  std::unique_ptr<RecordDatabase> Open() const { return RecordDatabase::Connect(Address()); }
  // Gives back the very connection that made the schema. The version Initialise() returns is
  // dropped, since the schema tests check it on their own.
  std::unique_ptr<RecordDatabase> Initialised() const {
    auto database = Open();
    database->Initialise();
    return database;
  }
  // A second session on the same database, independent of the RecordDatabase under test: it sees
  // only what that one has committed, and it can prepare tables or hold locks that the class
  // offers no call for.
  void Raw(const std::function<void(odbc::Connection&)>& work) {
    odbc::Connection raw(Address().Connection + "PWD=" + Braced(password_) + ";", 5);
    work(raw);
  }
  // The table's name is joined into the SQL, as an identifier cannot be a parameter, so pass only
  // names written in the tests. The start value -1 stands for no answer and cannot be mistaken for
  // an empty table, which counts 0.
  std::int64_t Count(const std::string& table) {
    std::int64_t count = -1;
    Raw([&](odbc::Connection& raw) {
      odbc::Statement select = raw.Prepare("SELECT COUNT(*) FROM " + table);
      select.Execute();
      if (select.Fetch()) count = select.IntegerAt(1).value_or(-1);
    });
    return count;
  }

  std::string server_;
  std::string password_;
  std::string name_;
};

BoardRecord FullRecord(const std::string& id, const std::string& time) {
  BoardRecord record;
  record.Time = time;
  record.Station = "line2-station4";
  record.Operator = "jkowalska";
  record.ToolVersion = "1.0.0";
  record.Command = "upgrade";
  record.Port = "COM100";
  record.Device = "/dev/ttyUSB0";
  record.UsbVendorId = "0403";
  record.UsbProductId = "6001";
  record.UsbSerial = "A10K3XYZ";
  record.File = "/srv/fw/device-5-v5.fw";
  record.FileSha256 = std::string(64, 'a');
  record.FileCrc32 = "0A1B2C3D";
  record.DeviceId = 5;
  record.ProtocolVersion = 2;
  record.Outcome = "failed";
  record.ExitStatus = 1;
  record.LastLogLine = "Region flash_rbf refused.";
  record.RegionsSent = 2;
  record.Regions = 3;
  record.FailedAnswers = 7;
  record.Seconds = 12.345678901234567;
  record.Board = 3;
  record.AnswerLatencyMedianMs = 0.1;
  record.SignatureKeyId = "E5A9D2B1C0FF0011";
  record.SignatureComment = "release 5, signed by the line";
  record.RecordId = id;
  record.Serial = "SN-000042";
  record.SerialCounter = "device-5";
  record.Failure.Kind = "page_attempts";
  record.Failure.Region = "flash_rbf";
  record.Failure.Page = 12;
  record.Failure.Attempts = {"no_answer", "checksum", "damaged", "unknown:122", "checksum"};
  record.Failure.Line = record.LastLogLine;
  return record;
}

// Every field, compared one by one so that a failure names it.
void ExpectSame(const BoardRecord& a, const BoardRecord& b) {
  EXPECT_EQ(a.Time, b.Time);
  EXPECT_EQ(a.Station, b.Station);
  EXPECT_EQ(a.Operator, b.Operator);
  EXPECT_EQ(a.ToolVersion, b.ToolVersion);
  EXPECT_EQ(a.Command, b.Command);
  EXPECT_EQ(a.Port, b.Port);
  EXPECT_EQ(a.Device, b.Device);
  EXPECT_EQ(a.UsbVendorId, b.UsbVendorId);
  EXPECT_EQ(a.UsbProductId, b.UsbProductId);
  EXPECT_EQ(a.UsbSerial, b.UsbSerial);
  EXPECT_EQ(a.File, b.File);
  EXPECT_EQ(a.FileSha256, b.FileSha256);
  EXPECT_EQ(a.FileCrc32, b.FileCrc32);
  EXPECT_EQ(a.DeviceId, b.DeviceId);
  EXPECT_EQ(a.ProtocolVersion, b.ProtocolVersion);
  EXPECT_EQ(a.Outcome, b.Outcome);
  EXPECT_EQ(a.ExitStatus, b.ExitStatus);
  EXPECT_EQ(a.LastLogLine, b.LastLogLine);
  EXPECT_EQ(a.RegionsSent, b.RegionsSent);
  EXPECT_EQ(a.Regions, b.Regions);
  EXPECT_EQ(a.FailedAnswers, b.FailedAnswers);
  EXPECT_EQ(a.Seconds, b.Seconds);
  EXPECT_EQ(a.Board, b.Board);
  EXPECT_EQ(a.AnswerLatencyMedianMs, b.AnswerLatencyMedianMs);
  EXPECT_EQ(a.SignatureKeyId, b.SignatureKeyId);
  EXPECT_EQ(a.SignatureComment, b.SignatureComment);
  EXPECT_EQ(a.RecordId, b.RecordId);
  EXPECT_EQ(a.Serial, b.Serial);
  EXPECT_EQ(a.SerialCounter, b.SerialCounter);
  EXPECT_EQ(a.Failure.Kind, b.Failure.Kind);
  EXPECT_EQ(a.Failure.Region, b.Failure.Region);
  EXPECT_EQ(a.Failure.Page, b.Failure.Page);
  EXPECT_EQ(a.Failure.Attempts, b.Failure.Attempts);
  // The failure's line is the record's last line: one column holds both.
  EXPECT_EQ(a.Failure.Line, a.Failure.Failed() ? a.LastLogLine : std::string());
}

// The ids keep the order of the records, so comparing two such lists checks the sorting of a query
// as well as its choice.
std::vector<std::string> IdsOf(const std::vector<BoardRecord>& records) {
  std::vector<std::string> ids;
  for (const BoardRecord& record : records) ids.push_back(record.RecordId);
  return ids;
}

// --- The schema ---------------------------------------------------------------

TEST_F(RecordDatabaseTest, InitialiseMakesTheTablesOnceAndThenLeavesThemAlone) {
  auto database = Open();
  // A database with no tables has its own kind of error, and the message has to name the command
  // that mends it, as an operator will read it.
  const std::string missing = Expected([&] { database->CheckSchema(); }, Kind::SchemaMissing);
  EXPECT_NE(missing.find("vireo-boot db init"), std::string::npos) << missing;
  // Storing has to report the missing schema in the same way as CheckSchema(), not as some general
  // SQL error. The same connection then goes on to make the tables, so a failed statement must
  // leave it usable.
  Expected([&] { database->Insert(FullRecord(NewRecordId(), "2026-12-16T12:00:00.000Z")); }, Kind::SchemaMissing);

  // Initialise() returns the version it found, not the one it leaves: 0 for a database without the
  // schema, kSchemaVersion when there was nothing to do.
  EXPECT_EQ(database->Initialise(), 0);
  database->CheckSchema();
  database->Insert(FullRecord("00000000-0000-4000-8000-000000000001", "2026-12-16T12:00:00.000Z"));
  EXPECT_EQ(database->Initialise(), kSchemaVersion);
  // A fresh connection has no memory of the earlier calls, so this answer can only come from the
  // database.
  EXPECT_EQ(Open()->Initialise(), kSchemaVersion);
  database->CheckSchema();
  // The record went in before the second and third Initialise(), so finding it here shows that
  // they did not make the tables anew. The version table must not have grown a row per call
  // either.
  EXPECT_EQ(Count("vireo_records"), 1);
  EXPECT_EQ(Count("vireo_schema"), 1);
}

TEST_F(RecordDatabaseTest, StationsInitialisingAtOnceAllSucceed) {
  constexpr int kStations = 3;
  std::vector<std::string> failures(kStations);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStations; ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread opens its own
    // connection and writes only its own element of `failures`, so no lock is needed.
    threads.emplace_back([&, i] {
      try {
        const int found = Open()->Initialise();
        // The station that gets there first finds 0, and one that comes after it finds the
        // finished schema. Any other number would mean that a half-made schema was seen.
        if (found != 0 && found != kSchemaVersion) failures[i] = "found version " + std::to_string(found);
      } catch (const std::exception& error) {
        // An exception that left the thread's function would end the whole program through
        // std::terminate, so it is kept as text and checked after the join.
        failures[i] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  Open()->CheckSchema();
  // Two stations that both believed they were first would have left two version rows.
  EXPECT_EQ(Count("vireo_schema"), 1);
}

TEST_F(RecordDatabaseTest, NewerSchemaIsRefusedAndLeftUntouched) {
  // Only the version table of a newer program: nothing may be added to it.
  Raw([](odbc::Connection& raw) {
    raw.Prepare("CREATE TABLE vireo_schema (version INTEGER NOT NULL)").Execute();
    // One above the version this program knows is the smallest that counts as newer.
    raw.Prepare("INSERT INTO vireo_schema (version) VALUES (?)").Integer(1, kSchemaVersion + 1).Execute();
  });
  auto database = Open();
  const std::string message = Expected([&] { database->Initialise(); }, Kind::SchemaTooNew);
  EXPECT_NE(message.find("newer"), std::string::npos) << message;
  // Only looking at the schema gives the same refusal as trying to make it, so a station with an
  // older program is told the same thing on either path.
  Expected([&] { database->CheckSchema(); }, Kind::SchemaTooNew);
  Raw([](odbc::Connection& raw) {
    // The one table counted is the vireo_schema made above. A second would mean that Initialise()
    // had created tables and kept them although it then refused the version.
    odbc::Statement tables = raw.Prepare(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_name LIKE 'vireo%' AND table_schema = 'public'");
    tables.Execute();
    // ASSERT_TRUE returns from the lambda only, not from the test, and needs a function returning
    // void, which this lambda is.
    ASSERT_TRUE(tables.Fetch());
    EXPECT_EQ(tables.IntegerAt(1), 1);
  });
  EXPECT_EQ(Count("vireo_schema"), 1);
}

// The tables of version 1 (no machine ids, no failure columns), as stations
// of that version made them, are refused until Initialise brings them up to
// date, in place: their records and reservations stay, a reservation of
// version 1 (no machine id) is the host name's, and the new records keep
// their machine id and their failure.
TEST_F(RecordDatabaseTest, TablesOfVersion1AreBroughtUpToDateKeepingTheirRows) {
  const std::string older = "00000000-0000-4000-8000-000000000001";
  Initialised()->Insert(FullRecord(older, "2026-12-16T12:00:00.000Z"));
  Raw([](odbc::Connection& raw) {
    // Version 3's additions, then version 2's.
    raw.Prepare("DROP TABLE vireo_station_life").Execute();
    raw.Prepare("DROP INDEX vireo_records_station").Execute();
    raw.Prepare("DROP INDEX vireo_records_serial").Execute();
    raw.Prepare("ALTER TABLE vireo_schema DROP COLUMN full_version").Execute();
    raw.Prepare("ALTER TABLE vireo_records DROP COLUMN machine_id").Execute();
    raw.Prepare("ALTER TABLE vireo_serials DROP COLUMN machine_id").Execute();
    raw.Prepare("DROP TABLE vireo_stations").Execute();
    for (const char* column : {"failure_kind", "failure_region", "failure_page", "failure_attempts"}) {
      raw.Prepare(std::string("ALTER TABLE vireo_records DROP COLUMN ") + column).Execute();
    }
    raw.Prepare("UPDATE vireo_schema SET version = 1").Execute();
    raw.Prepare("INSERT INTO vireo_counters (name, next_value, created_at) VALUES ('c', 8, '2026-12-16')").Execute();
    raw.Prepare("INSERT INTO vireo_serials (counter, \"value\", state, station, port, record_id, reserved_at) "
                "VALUES ('c', 7, 'reserved', 'line3', 'COM100', NULL, '2026-12-16')")
        .Execute();
  });
  auto database = Open();
  Expected([&] { database->CheckSchema(); }, Kind::SchemaMissing);
  EXPECT_EQ(database->Initialise(), 1);
  database->CheckSchema();
  EXPECT_EQ(Open()->Initialise(), kSchemaVersion);
  EXPECT_EQ(Count("vireo_schema"), 1);
  BoardRecord newer = FullRecord("00000000-0000-4000-8000-000000000002", "2026-12-16T13:00:00.000Z");
  newer.MachineId = "0f8fad5bd9cb469fa16570867728950e";
  database->Insert(newer);
  const std::vector<BoardRecord> read = database->Query(RecordFilter{});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].RecordId, older);
  EXPECT_EQ(read[0].MachineId, "");
  EXPECT_EQ(read[1].MachineId, newer.MachineId);
  EXPECT_FALSE(read[0].Failure.Failed());  // the row of version 1 has none
  ExpectSame(read[1], newer);
  RecordFilter byFailure;
  byFailure.Failure = newer.Failure.Kind;
  ASSERT_FALSE(byFailure.Failure.empty());
  EXPECT_EQ(IdsOf(database->Query(byFailure)), std::vector<std::string>{newer.RecordId});
  const std::vector<serials::SerialNumber> voided =
      database->VoidAbandoned({"line3", "COM100", "0f8fad5bd9cb469fa16570867728950e"});
  ASSERT_EQ(voided.size(), 1u);
  EXPECT_EQ(voided[0].Value, 7u);
}

// --- Records ------------------------------------------------------------------

TEST_F(RecordDatabaseTest, RecordSentTwiceIsStoredOnce) {
  auto database = Initialised();
  const BoardRecord record = FullRecord(NewRecordId(), "2026-12-16T12:03:04.517Z");
  database->Insert(record);
  BoardRecord again = record;
  again.Outcome = "passed";  // a different copy under the same id changes nothing
  database->Insert(again);
  // The third copy comes over another connection, so the check for a known id has to be made by
  // the database and not by what one object remembers having sent.
  Open()->Insert(record);
  const std::vector<BoardRecord> stored = database->Query({});
  ASSERT_EQ(stored.size(), 1u);
  // The first copy wins: the outcome read back is "failed", not the "passed" of the second.
  ExpectSame(stored[0], record);
}

TEST_F(RecordDatabaseTest, RecordWithoutIdIsRefused) {
  auto database = Initialised();
  // The id is what makes sending twice harmless, so a record without one is refused rather than
  // stored where a repeat could not be told from a new board.
  Expected([&] { database->Insert(FullRecord("", "2026-12-16T12:03:04.517Z")); }, Kind::Other);
  EXPECT_EQ(Count("vireo_records"), 0);
}

TEST_F(RecordDatabaseTest, EveryFieldComesBackAndTheFilterPicks) {
  auto database = Initialised();
  BoardRecord first = FullRecord("00000000-0000-4000-8000-00000000000a", "2026-12-15T23:59:59.999Z");
  BoardRecord second = FullRecord("00000000-0000-4000-8000-00000000000b", "2026-12-16T08:00:00.000Z");
  second.Station = "line2-station5";
  second.Outcome = "passed";
  second.ExitStatus = 0;
  second.LastLogLine.clear();
  second.Failure = BoardFailure{};
  second.Serial = "SN-000043";
  // The numbers a record may lack, and texts left empty.
  BoardRecord third = FullRecord("00000000-0000-4000-8000-00000000000c", "2026-12-16T12:03:04.517Z");
  third.DeviceId.reset();
  third.ProtocolVersion.reset();
  third.AnswerLatencyMedianMs.reset();
  third.Outcome = "interrupted";
  third.ExitStatus = 130;
  third.UsbVendorId.clear();
  third.UsbProductId.clear();
  third.UsbSerial.clear();
  third.SignatureKeyId.clear();
  third.SignatureComment.clear();
  third.Serial.clear();
  third.SerialCounter.clear();
  third.Seconds = 0;
  third.Failure.Kind = "interrupted";
  third.Failure.Attempts.clear();
  third.Failure.Page.reset();
  third.Failure.Region.clear();
  // Stored out of order: the query gives them oldest first.
  for (const BoardRecord* record : {&third, &first, &second}) database->Insert(*record);

  const std::vector<BoardRecord> all = database->Query({});
  ASSERT_EQ(all.size(), 3u);
  ExpectSame(all[0], first);
  ExpectSame(all[1], second);
  ExpectSame(all[2], third);

  struct Case {
    const char* Name;
    RecordFilter Filter;
    std::vector<std::string> Ids;
  };
  const std::string a = first.RecordId, b = second.RecordId, c = third.RecordId;
  const std::vector<Case> cases = {
      {"since a day", {"2026-12-16T00:00:00.000Z", "", "", "", "", ""}, {b, c}},
      {"until is exclusive", {"", "2026-12-16T08:00:00.000Z", "", "", "", ""}, {a}},
      {"since is inclusive", {"2026-12-16T08:00:00.000Z", "2026-12-16T12:00:00.000Z", "", "", "", ""}, {b}},
      {"station", {"", "", "line2-station4", "", "", ""}, {a, c}},
      {"station that is not there", {"", "", "line2-station", "", "", ""}, {}},
      {"outcome", {"", "", "", "interrupted", "", ""}, {c}},
      {"serial", {"", "", "", "", "SN-000043", ""}, {b}},
      {"failure", {"", "", "", "", "", "interrupted"}, {c}},
      {"all at once",
       {"2026-12-15T00:00:00.000Z", "2026-12-17T00:00:00.000Z", "line2-station4", "failed", "SN-000042", "page_attempts"},
       {a}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(IdsOf(database->Query(test.Filter)), test.Ids) << test.Name;
    // The same filter on a record file keeps the same records.
    std::vector<std::string> matching;
    for (const BoardRecord& record : all) {
      if (Matches(test.Filter, record)) matching.push_back(record.RecordId);
    }
    EXPECT_EQ(matching, test.Ids) << test.Name;
  }
}

// Records a page at a time: every record once, in the query's order, also
// where a page ends among records of one time (told apart by their ids).
TEST_F(RecordDatabaseTest, PagesGiveEveryRecordOnceInOrder) {
  auto database = Initialised();
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"00000000-0000-4000-8000-000000000005", "2026-12-16T12:00:00.000Z"},
      {"00000000-0000-4000-8000-000000000001", "2026-12-16T12:00:00.000Z"},
      {"00000000-0000-4000-8000-000000000009", "2026-12-16T11:00:00.000Z"},
      {"00000000-0000-4000-8000-000000000003", "2026-12-16T12:00:00.000Z"},
      {"00000000-0000-4000-8000-000000000002", "2026-12-16T13:00:00.000Z"},
      {"00000000-0000-4000-8000-000000000007", "2026-12-16T12:00:00.000Z"},
      {"00000000-0000-4000-8000-000000000004", "2026-12-16T10:00:00.000Z"},
  };
  for (const auto& [id, time] : rows) {
    BoardRecord record = FullRecord(id, time);
    if (std::string(id).back() == '3') record.Station = "line2-station5";
    database->Insert(record);
  }
  for (const RecordFilter& filter : {RecordFilter{}, RecordFilter{"", "", "line2-station4", "", "", ""}}) {
    const std::vector<std::string> all = IdsOf(database->Query(filter));
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}}) {
      std::vector<BoardRecord> paged;
      std::optional<RecordPosition> after;
      for (int pages = 0; pages < 20; ++pages) {
        const std::size_t before = paged.size();
        database->QueryPage(filter, after, size, paged);
        if (paged.size() == before) break;
        EXPECT_LE(paged.size() - before, size);
        after = RecordPosition{paged.back().Time, paged.back().RecordId};
      }
      EXPECT_EQ(IdsOf(paged), all) << "pages of " << size;
    }
  }
}

// The database's own summary (GROUP BY, ranks for the medians) gives what
// the summary of its records gives: stations, packages by their SHA-256 (one
// without, by its name), hours, a board begun the day before, failures.
TEST_F(RecordDatabaseTest, TheDatabasesSummaryIsTheSummaryOfItsRecords) {
  auto database = Initialised();
  struct Row {
    const char* Time;
    const char* Station;
    const char* Outcome;
    double Seconds;
    const char* File;
    std::string Sha;
    const char* Failure;
  };
  const std::string app(64, 'a');
  const std::string font(64, 'f');
  const std::vector<Row> rows = {
      {"2026-12-16T00:00:05.250Z", "line3-a", "passed", 30.5, "app.fw", app, ""},  // begun on the 15th
      {"2026-12-16T00:20:00.000Z", "line3-a", "passed", 12.125, "/srv/app.fw", app, ""},
      {"2026-12-16T00:40:00.000Z", "line3-a", "failed", 5, "app.fw", app, "page_attempts"},
      {"2026-12-16T00:50:00.000Z", "line3-a", "interrupted", 2, "app.fw", app, "interrupted"},
      {"2026-12-16T01:00:00.000Z", "line3-a", "passed", 20, "app.fw", app, ""},
      {"2026-12-16T01:10:00.000Z", "line3-a", "passed", 20.001, "app.fw", app, ""},
      {"2026-12-16T00:30:00.000Z", "line3-b", "passed", 30, "font.bmp", font, ""},
      {"2026-12-16T01:29:50.000Z", "line3-b", "passed", 10, "font.bmp", font, ""},
      {"2026-12-16T01:45:00.000Z", "line3-b", "failed", 1, "gone.fw", "", "no_answer"},
      {"2026-12-17T09:00:00.000Z", "line3-b", "failed", 100000, "lost.fw", "", "page_attempts"},
      {"2026-12-17T09:30:00.000Z", "line3-c", "passed", -3, "app.fw", app, ""},
  };
  std::size_t n = 0;
  for (const Row& row : rows) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", ++n);
    BoardRecord record = FullRecord(id, row.Time);
    record.Station = row.Station;
    record.Outcome = row.Outcome;
    record.Seconds = row.Seconds;
    record.File = row.File;
    record.FileSha256 = row.Sha;
    record.Failure = BoardFailure{};
    record.Failure.Kind = row.Failure;
    database->Insert(record);
  }
  for (const RecordFilter& filter :
       {RecordFilter{}, RecordFilter{"", "", "line3-a", "", "", ""}, RecordFilter{"", "", "", "passed", "", ""},
        RecordFilter{"2026-12-16T01:00:00.000Z", "", "", "", "", ""}, RecordFilter{"", "", "", "", "", "page_attempts"},
        RecordFilter{"", "", "nobody", "", "", ""}}) {
    EXPECT_EQ(SummaryJson(database->Summarise(filter)), SummaryJson(SummariseRecords(database->Query(filter))))
        << filter.Station << filter.Outcome << filter.Since << filter.Failure;
  }
}

TEST_F(RecordDatabaseTest, TextsThatLookLikeSqlAreStoredAsText) {
  auto database = Initialised();
  // Each text aims at another layer: quotes and comment marks at SQL, '?' at the parameter
  // markers, braces at the ODBC escape syntax, backslashes at string escapes, '%' and '_' at
  // patterns and format strings. The longer alphabets check the encoding both ways.
  const std::vector<std::string> texts = {
      "'; DROP TABLE vireo_records; --",
      "\"quoted\" 'single' `back`",
      "C:\\firmware\\new\\v5.fw \\' \\\\",
      "?, ?); DELETE FROM vireo_serials; --",
      "{fn NOW()} {d '2026-12-16'}",
      "Zażółć gęślą jaźń — 漢字 🚀",
      "50% _under_ %s %n",
  };
  std::vector<BoardRecord> records;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index becomes the last digit of the seconds, so the times rise with it and Query()
    // returns the records in the order of `texts`, which the comparison by index below depends on.
    // This works for up to ten texts.
    BoardRecord record = FullRecord(NewRecordId(), "2026-12-16T12:00:0" + std::to_string(i) + ".000Z");
    record.Station = texts[i];
    record.Operator = texts[i];
    record.File = texts[i];
    record.LastLogLine = texts[i];
    record.Serial = texts[i];
    database->Insert(record);
    records.push_back(record);
  }
  const std::vector<BoardRecord> stored = database->Query({});
  ASSERT_EQ(stored.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) ExpectSame(stored[i], records[i]);
  // The filter's values are parameters too.
  for (const std::string& text : texts) {
    RecordFilter filter;
    filter.Station = text;
    // The texts all differ, so exactly one record fits each. A value taken as SQL would fail or
    // match a different number of them.
    EXPECT_EQ(database->Query(filter).size(), 1u) << text;
  }
  // One of the texts spells out a DELETE on this table and another a DROP; the table still
  // answers, and storing records has put nothing into it.
  EXPECT_EQ(Count("vireo_serials"), 0);
}

TEST_F(RecordDatabaseTest, BytesTheServerWouldRefuseAreStoredReplaced) {
  // Not UTF-8, and a NUL: PostgreSQL refuses both in text. The record is
  // stored with U+FFFD in their place rather than never.
  auto database = Initialised();
  BoardRecord record = FullRecord(NewRecordId(), "2026-12-16T12:00:00.000Z");
  // An array keeps the NUL in the middle, where a std::string made from a plain literal would
  // stop. sizeof counts the closing NUL as well, hence the "- 1" below. The space after \xC3
  // matters too: a hex escape runs on through each hex digit that follows, and "byte" starts with
  // one.
  static constexpr char kBytes[] = "bad \xC3 byte, a NUL \0 here";
  record.LastLogLine = std::string(kBytes, sizeof kBytes - 1);
  record.Operator = std::string(300, 'x');  // longer than its column: cut
  database->Insert(record);
  const std::vector<BoardRecord> stored = database->Query({});
  ASSERT_EQ(stored.size(), 1u);
  // C3 opens a two-byte UTF-8 sequence, but a space cannot continue it, so only that one byte is
  // replaced and the space stays. The text after the NUL is kept too.
  EXPECT_EQ(stored[0].LastLogLine, "bad \xEF\xBF\xBD byte, a NUL \xEF\xBF\xBD here");
  // 300 characters go in and the first 255 come back: a text too long for its column costs its
  // tail, not the record.
  EXPECT_EQ(stored[0].Operator, std::string(255, 'x'));
}

// --- Reaching the server ----------------------------------------------------------

TEST(ShownConnectionTest, PasswordsAreHidden) {
  struct Case {
    std::string Connection;
    std::string Shown;
  };
  // A plain value ends at the next ';', so in "Password = se;cret" only "se" is hidden. In braces
  // a ';' belongs to the value, and so does a doubled '}': "{se;c}}ret}" is hidden whole. An
  // unclosed brace hides the rest of the string, its "Port=1" included, and a single '}' with no
  // ';' after it does not end the hidden part, so that "cret" does not show. The key is known in
  // any case and with spaces around it.
  const std::vector<Case> cases = {
      {"Driver={PostgreSQL Unicode};Server=db;Uid=vireo;", "Driver={PostgreSQL Unicode};Server=db;Uid=vireo;"},
      {"Driver={X};Uid=u;PWD=secret;Database=d", "Driver={X};Uid=u;PWD=***;Database=d"},
      {"DSN=line;pwd=secret", "DSN=line;pwd=***"},
      {"Server=db;Password = se;cret", "Server=db;Password =***;cret"},
      {"Uid=u;Pwd={se;c}}ret};Port=5432", "Uid=u;Pwd=***;Port=5432"},
      {"Uid=u;Password={unclosed;Port=1", "Uid=u;Password=***"},
      {"Uid=u;PWD=a;Password=b", "Uid=u;PWD=***;Password=***"},
      // A '}' in braces that should have been doubled.
      {"Uid=u;PWD={se}cret};Port=1", "Uid=u;PWD=***;Port=1"},
  };
  for (const Case& test : cases) EXPECT_EQ(ShownConnection(test.Connection), test.Shown) << test.Connection;
}

TEST_F(RecordDatabaseTest, ServerThatCannotBeReachedOrNamedIsRefusedAsSuch) {
  // A random tail makes sure that the secret can turn up in a message only by being copied there.
  const std::string secret = "do-not-show-" + std::to_string(std::random_device()());
  struct Case {
    DatabaseAddress Address;
    Kind Expected;
  };
  // The kinds tell a station what to do: Unreachable may pass by waiting, WrongAddress will not
  // until somebody changes the set-up.
  const std::vector<Case> cases = {
      // Port 1 on this computer: nothing listens there (it may come later).
      {{"Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=vireo;Uid=vireo;", secret}, Kind::Unreachable},
      // Connection strings that can never work: the line's set-up to mend.
      {{"Driver={No Such Driver};Server=127.0.0.1;Database=vireo;", secret}, Kind::WrongAddress},
      {{"DSN=vireo-no-such-data-source", secret}, Kind::WrongAddress},
      // The server is there and takes the login, its database is not.
      {{WithDatabase(server_, "t_no_such_database"), password_}, Kind::WrongAddress},
  };
  for (const auto& [address, kind] : cases) {
    const std::string message = Expected([&] { RecordDatabase::Connect(address); }, kind);
    // Three things are asked of each message: no password, the SQLSTATE that the driver gave, and
    // the connection string as ShownConnection() masks it, so that a reader sees which address was
    // tried.
    EXPECT_EQ(message.find(address.Password), std::string::npos) << message;
    EXPECT_NE(message.find("SQLSTATE"), std::string::npos) << message;
    EXPECT_NE(message.find(ShownConnection(address.Connection)), std::string::npos) << message;
  }
}

TEST(RecordDatabaseSilentServerTest, ServerThatNeverAnswersIsUnreachable) {
  // A port that takes the connection (the kernel's backlog) and never says
  // a word: the connection gives up after its login time-out, no hang.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port asked for is 0 and the kernel picks a free one. A fixed port could clash
  // with another test running at the same time.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // accept() is never called. Once listen() has run, the kernel completes the TCP handshake by
  // itself, so the client believes it is connected and waits for a reply.
  ASSERT_EQ(listen(listener, 4), 0);
  // Overwrites `address` with the one really bound, which is the only way to learn the chosen
  // port. It is in network byte order, hence the ntohs below.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string connection = "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" +
                                 std::to_string(ntohs(address.sin_port)) + ";Database=vireo;Uid=vireo;";
  const std::string message = Expected([&] { RecordDatabase::Connect({connection, "secret-pw"}); }, Kind::Unreachable);
  EXPECT_EQ(message.find("secret-pw"), std::string::npos) << message;
  // The listener has to stay open until Connect() has given up. Closed earlier, the port would
  // refuse at once, which is also Unreachable, and the test would no longer check the time-out.
  close(listener);
}

TEST_F(RecordDatabaseTest, RefusedLoginSaysSoWithoutThePassword) {
  // Both ';' and '}' are in it, the two characters that can break a password in a connection
  // string. Cutting or masking it carelessly would leave a recognisable piece.
  const std::string wrong = "wrong;pass}word-" + std::to_string(std::random_device()());
  // The wrong password is inside the string and the separate one is empty, so masking has to work
  // on the string too.
  const DatabaseAddress inString{Address().Connection + "PWD=" + Braced(wrong) + ";", ""};
  const std::vector<DatabaseAddress> addresses = {
      {Address().Connection, wrong},
      inString,
      {Address().Connection, ""},
  };
  // The last address gives no password at all, and that also has to come out as a refused login
  // rather than as a server out of reach.
  for (const DatabaseAddress& address : addresses) {
    const std::string message = Expected([&] { RecordDatabase::Connect(address); }, Kind::Login);
    // "pass}" also occurs in the braced form "wrong;pass}}word-...", where the search for the
    // whole password below would find nothing.
    EXPECT_EQ(message.find("pass}"), std::string::npos) << message;
    EXPECT_EQ(message.find(wrong), std::string::npos) << message;
  }
  // A password in the connection string is the one used: the address's is
  // then left out.
  const DatabaseAddress own{Address().Connection + "PWD=" + Braced(password_) + ";", wrong};
  // The right password is in the string and a wrong one beside it, so the login works only if the
  // string's is taken. Initialise() then shows that the session can really be used.
  RecordDatabase::Connect(own)->Initialise();
}

// The defaults are the plain case: count from 1, no end, and leave freed numbers alone.
serials::SerialRequest Request(const std::string& counter, std::uint64_t first = 1,
                               std::optional<std::uint64_t> last = std::nullopt, bool reuse = false) {
  serials::SerialRequest request;
  request.Counter = counter;
  request.First = first;
  request.Last = last;
  request.Reuse = reuse;
  return request;
}

// A server of the test's own (scripts/throwaway-postgres.sh), to stop under
// a connection and start again.
class OwnServer {
 public:
  // GoogleTest's fatal assertions cannot be used in a constructor, so a failed start is kept as
  // text. The test has to check Failure() before it uses Address(), which stays empty in that
  // case.
  OwnServer() {
    const test::ProgramRun run = Script("start");
    if (run.Status != 0) {
      failure_ = run.Err;
      return;
    }
    // The script prints the connection string on its first line; anything after it is ignored.
    address_.Connection = run.Out.substr(0, run.Out.find('\n'));
    // DIR/env's password line, as printf %q quotes it.
    std::ifstream env(dir_.Path() + "/env");
    const std::string prefix = "export VIREO_TEST_DB_PASSWORD=";
    for (std::string line; std::getline(env, line);) {
      // rfind() with position 0 looks only at the start of the line, so this is a test for the
      // prefix.
      if (line.rfind(prefix, 0) != 0) continue;
      for (std::size_t i = prefix.size(); i < line.size(); ++i) {
        // A backslash is skipped and the character after it taken as it is: p\;w is read as p;w,
        // and a doubled backslash as one. The check on the size keeps the index inside the line
        // when the backslash is its last character.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        address_.Password += line[i];
      }
    }
  }
  // The destructor's body runs before the members are destroyed, so the script still finds the
  // directory it has to stop the server in. It runs after a failed start as well.
  ~OwnServer() { Script("stop"); }

  const std::string& Failure() const { return failure_; }
  const DatabaseAddress& Address() const { return address_; }
  // The server's processes: the postmaster (the first line of its pid
  // file) and its children.
  std::vector<pid_t> Processes() const {
    std::ifstream pidFile(dir_.Path() + "/data/postmaster.pid");
    pid_t postmaster = 0;
    if (!(pidFile >> postmaster) || postmaster <= 0) return {};
    std::vector<pid_t> processes = {postmaster};
    std::istringstream children(test::RunProgram("pgrep", {"-P", std::to_string(postmaster)}).Out);
    for (pid_t child = 0; children >> child;) processes.push_back(child);
    return processes;
  }
  test::ProgramRun Script(const std::string& action) {
    return test::RunProgram("bash", {VIREO_SOURCE_DIR "/scripts/throwaway-postgres.sh", action, dir_.Path()});
  }

 private:
  test::TempDir dir_;
  DatabaseAddress address_;
  std::string failure_;
};

TEST(RecordDatabaseServerLossTest, ServerStoppedUnderAConnectionAndBack) {
  // The variable only tells whether PostgreSQL is there to test with. The server it names is left
  // alone, as stopping it would break the tests running beside this one.
  if (Environment("VIREO_TEST_DB").empty()) GTEST_SKIP() << "VIREO_TEST_DB is not set: no PostgreSQL to test against";
  OwnServer server;
  ASSERT_EQ(server.Failure(), "");
  auto database = RecordDatabase::Connect(server.Address());
  database->Initialise();
  const serials::SerialHolder holder{"station", "COM100"};
  ASSERT_EQ(database->Reserve(Request("device-5"), holder), 1u);
  const BoardRecord record = FullRecord(NewRecordId(), "2026-12-16T12:00:00.000Z");

  // Stopped as a crash stops it: the connection finds out on its next call,
  // and every call after that tries again, in vain while the server is down.
  ASSERT_EQ(server.Script("pause").Status, 0);
  // The first call meets a connection that has died, the second has to open a new one and cannot.
  // Both have to give the same kind, and neither may leave the object unusable.
  Expected([&] { database->Insert(record); }, Kind::Unreachable);
  Expected([&] { database->Insert(record); }, Kind::Unreachable);
  Expected([&] { database->Reserve(Request("device-5"), holder); }, Kind::Unreachable);

  ASSERT_EQ(server.Script("start").Status, 0);
  // The same object is used throughout: once the server is back, the next call connects again by
  // itself, and the caller does not have to call Connect().
  database->Insert(record);
  database->Insert(record);
  EXPECT_EQ(database->Query({}).size(), 1u);
  // Number 1 was committed to the database before the stop: never again.
  EXPECT_EQ(database->Reserve(Request("device-5"), holder), 2u);
  const std::vector<serials::SerialNumber> voided = database->VoidAbandoned(holder);
  // Numbers 1 and 2 were both reserved for this holder and neither was committed or voided, so
  // both are still open, the one from before the stop included.
  EXPECT_EQ(voided.size(), 2u);
}

// --- Serial numbers -----------------------------------------------------------------


TEST_F(RecordDatabaseTest, ConnectionsReservingAtOnceNeverShareANumber) {
  // The schema is made before the threads start, so that they compete for the counter alone. The
  // connection returned is closed at once.
  Initialised();
  constexpr int kConnections = 4;
  constexpr int kEach = 50;
  std::vector<std::vector<std::uint64_t>> taken(kConnections);
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      try {
        auto database = Open();
        const serials::SerialHolder holder{"station-" + std::to_string(i), "COM100"};
        for (int n = 0; n < kEach; ++n) {
          // A new counter, made by whichever connection comes first.
          const std::optional<std::uint64_t> number = database->Reserve(Request("device-5", 1000), holder);
          if (!number) throw std::runtime_error("no number");
          taken[i].push_back(*number);
          // Ten of each connection's fifty numbers are committed on the way, so that ending
          // reservations is mixed in with making them.
          if (n % 5 == 0) database->Commit({"device-5", *number}, NewRecordId());
        }
      } catch (const std::exception& error) {
        failures[i] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  std::set<std::uint64_t> all;
  for (const auto& numbers : taken) {
    all.insert(numbers.begin(), numbers.end());
    // Within one connection a later reservation has to give a higher number, even while the other
    // three take numbers in between.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  }
  // A set drops duplicates, so its size is 4 * 50 = 200 only if no number was given twice. With
  // the lowest at 1000 and the highest at 1199, there is no room for a gap either.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kConnections * kEach));
  EXPECT_EQ(*all.begin(), 1000u);
  EXPECT_EQ(*all.rbegin(), 1000u + kConnections * kEach - 1);
  EXPECT_EQ(Count("vireo_serials"), kConnections * kEach);
  // All four may find the counter missing at the same moment, yet only one row for it may come out
  // of that.
  EXPECT_EQ(Count("vireo_counters"), 1);
}

TEST_F(RecordDatabaseTest, CounterLockedByAStalledStationGivesUpAndComesBack) {
  auto database = Initialised();
  const serials::SerialHolder holder{"station", "COM100"};
  ASSERT_EQ(database->Reserve(Request("locked"), holder), 1u);
  DatabaseAddress impatient = Address();
  // One second keeps the test short, since the call below has to wait for this limit to run out.
  impatient.AnswerTimeoutSeconds = 1;
  // Connected before the lock is taken, so the time-out that follows is that of the statement and
  // not of the login.
  auto waiting = RecordDatabase::Connect(impatient);
  // Another station's transaction that took the counter's row and stalls.
  Raw([&](odbc::Connection& stalled) {
    stalled.Begin();
    // Setting the value to itself changes nothing but takes the row's lock, which PostgreSQL holds
    // until the transaction ends, here at the Rollback().
    stalled.Prepare("UPDATE vireo_counters SET next_value = next_value WHERE name = ?").Text(1, "locked").Execute();
    const std::string message = Expected([&] { waiting->Reserve(Request("locked"), holder); }, Kind::Unreachable);
    EXPECT_NE(message.find("locked"), std::string::npos) << message;
    // Other counters are not held up.
    EXPECT_EQ(waiting->Reserve(Request("free-counter"), holder), 1u);
    stalled.Rollback();
  });
  // 2 follows 1 directly: the attempt that timed out has used up no number.
  EXPECT_EQ(waiting->Reserve(Request("locked"), holder), 2u);
}

TEST_F(RecordDatabaseTest, WhatNoRetryMendsIsLastingAndAServerOutOfReachIsNot) {
  auto database = Initialised();
  const serials::SerialHolder holder{"station", "COM100"};
  // Checked at the station's start; met here as a reservation would meet it.
  EXPECT_NE(SerialRequestProblem(Request(std::string(256, 'c')), holder), "");
  EXPECT_NE(SerialRequestProblem(Request("c"), {"station", "COM\xFF"}), "");
  EXPECT_NE(SerialRequestProblem(Request("c", 9223372036854775807ull), holder), "");
  EXPECT_EQ(SerialRequestProblem(Request(std::string(255, 'c'), 9223372036854775806ull), holder), "");
  try {
    database->Reserve(Request(std::string(300, 'c')), holder);
    ADD_FAILURE() << "a counter name longer than its column was taken";
  } catch (const serials::SerialStoreError& error) {
    EXPECT_TRUE(error.Lasting()) << error.what();
  }
  try {
    RecordDatabase::Connect({"Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=vireo;Uid=vireo;", ""});
    ADD_FAILURE() << "connected to port 1";
  } catch (const serials::SerialStoreError& error) {
    EXPECT_FALSE(error.Lasting()) << error.what();
  }
  // A user that may not write the stations' life (an admin's `db init` that
  // gave the new table no grants) still passes: the station's boards go on.
  Raw([](odbc::Connection& raw) {
    raw.Prepare("REVOKE INSERT, UPDATE ON vireo_station_life FROM CURRENT_USER").Execute();
  });
  EXPECT_NO_THROW(database->CheckWritable());
  // A user that may not write: found by the start's check, lasting too.
  Raw([](odbc::Connection& raw) {
    raw.Prepare("REVOKE INSERT, UPDATE ON vireo_serials FROM CURRENT_USER").Execute();
  });
  try {
    database->CheckWritable();
    ADD_FAILURE() << "a user that may not write passed the check";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(static_cast<int>(error.kind()), static_cast<int>(Kind::NotAllowed)) << error.what();
    EXPECT_TRUE(error.Lasting());
  }
  EXPECT_EQ(Count("vireo_serials"), 0);
}

TEST_F(RecordDatabaseTest, CounterEndsAtItsLastNumber) {
  auto database = Initialised();
  const serials::SerialHolder holder{"station", "COM100"};
  std::vector<std::optional<std::uint64_t>> numbers;
  for (int i = 0; i < 4; ++i) numbers.push_back(database->Reserve(Request("short", 5, 7), holder));
  // First 5 and Last 7 are both handed out, and the fourth request gets no value. An exhausted
  // counter is an answer, not an error.
  EXPECT_EQ(numbers, (std::vector<std::optional<std::uint64_t>>{5, 6, 7, std::nullopt}));
  // A counter once made keeps its place: First no longer matters; a higher
  // Last lets it go on.
  EXPECT_EQ(database->Reserve(Request("short", 100, 8), holder), 8u);
  // Numbers that BIGINT cannot hold are refused, not wrapped.
  Expected([&] { database->Reserve(Request("huge", 1ull << 63), holder); }, Kind::Other);
}

TEST_F(RecordDatabaseTest, FreedNumberGoesToTheNextBoardAndVoidedOneNever) {
  auto database = Initialised();
  const serials::SerialHolder holder{"station", "COM100"};
  const serials::SerialHolder other{"station", "COM101"};
  const std::string counter = "device-5";
  EXPECT_EQ(database->Reserve(Request(counter), holder), 1u);
  EXPECT_EQ(database->Reserve(Request(counter), holder), 2u);
  EXPECT_EQ(database->Reserve(Request(counter), holder), 3u);
  // The last argument says whether the number is freed: 1 is voided for good, 2 may be used again,
  // and 3 is committed.
  database->Void({counter, 1}, NewRecordId(), false);
  database->Void({counter, 2}, NewRecordId(), true);
  database->Commit({counter, 3}, NewRecordId());
  // Without reuse the freed number waits; with it, the next board of any port gets it.
  EXPECT_EQ(database->Reserve(Request(counter), other), 4u);
  EXPECT_EQ(database->Reserve(Request(counter, 1, std::nullopt, true), other), 2u);
  // The same request as the line before, but 2 has been taken again and nothing else is free, so
  // the counter moves on from 4 to 5.
  EXPECT_EQ(database->Reserve(Request(counter, 1, std::nullopt, true), other), 5u);
  // A freed number above Last is not handed out under that Last.
  database->Void({counter, 5}, NewRecordId(), true);
  // The freed 5 is above Last 4, and so is the next new number, 6. Nothing is left to give, and 5
  // stays free for the request below that allows it.
  EXPECT_EQ(database->Reserve(Request(counter, 1, 4, true), other), std::nullopt);
  EXPECT_EQ(database->Reserve(Request(counter, 1, 5, true), other), 5u);
}

TEST_F(RecordDatabaseTest, EndingAReservationTwiceOrOneNeverMade) {
  auto database = Initialised();
  const serials::SerialHolder holder{"station", "COM100"};
  ASSERT_EQ(database->Reserve(Request("c"), holder), 1u);
  const std::string record = NewRecordId();
  database->Commit({"c", 1}, record);
  // A repeat with the same record id counts as done, which lets a caller send a commit again when
  // it cannot tell whether the first one arrived.
  database->Commit({"c", 1}, record);  // the answer was lost: sent again
  const std::string committed = Expected([&] { database->Void({"c", 1}, record, false); }, Kind::Other);
  EXPECT_NE(committed.find("committed"), std::string::npos) << committed;
  // The same number for another record is refused: otherwise two boards would carry one serial.
  Expected([&] { database->Commit({"c", 1}, NewRecordId()); }, Kind::Other);
  // 2 would be the next number but was not reserved, so there is nothing to commit, and the
  // counter in the last check does not exist at all.
  Expected([&] { database->Commit({"c", 2}, NewRecordId()); }, Kind::Other);
  Expected([&] { database->Void({"no-such-counter", 1}, NewRecordId(), true); }, Kind::Other);
}

TEST_F(RecordDatabaseTest, AbandonedReservationsOfOnePortAreVoidedAndReturned) {
  auto database = Initialised();
  // A holder is the station and the port together, so the three differ from one another in just
  // one part at most twice over: same port elsewhere, and same station on another port.
  const serials::SerialHolder died{"station-a", "COM100"};
  const serials::SerialHolder samePortElsewhere{"station-b", "COM100"};
  const serials::SerialHolder otherPort{"station-a", "COM101"};
  ASSERT_EQ(database->Reserve(Request("x"), died), 1u);
  ASSERT_EQ(database->Reserve(Request("y", 10), died), 10u);
  ASSERT_EQ(database->Reserve(Request("x"), died), 2u);
  ASSERT_EQ(database->Reserve(Request("x"), samePortElsewhere), 3u);
  ASSERT_EQ(database->Reserve(Request("x"), otherPort), 4u);
  // Counter x now has 1 open for the dead holder, 2 committed, and 3 and 4 open for others; y has
  // 10 open. Only 1 and 10 fit the holder and are still open.
  database->Commit({"x", 2}, NewRecordId());

  const std::vector<serials::SerialNumber> voided = database->VoidAbandoned(died);
  ASSERT_EQ(voided.size(), 2u);
  EXPECT_EQ(voided[0].Counter, "x");
  EXPECT_EQ(voided[0].Value, 1u);
  EXPECT_EQ(voided[1].Counter, "y");
  EXPECT_EQ(voided[1].Value, 10u);
  // The first call has ended these reservations, so a second start on the same port finds nothing
  // to void.
  EXPECT_TRUE(database->VoidAbandoned(died).empty());
  // The others still hold theirs; the voided ones are never handed out again.
  database->Commit({"x", 3}, NewRecordId());
  database->Commit({"x", 4}, NewRecordId());
  // A number voided as abandoned can no longer be committed, even by a caller that comes back late
  // with a record for it.
  Expected([&] { database->Commit({"x", 1}, NewRecordId()); }, Kind::Other);
  // Reuse is asked for and 1 is still not given: abandoned numbers are voided, not freed, because
  // a board may already carry them.
  EXPECT_EQ(database->Reserve(Request("x", 1, std::nullopt, true), died), 5u);
}

// Two PCs cloned from one image keep one host name (and the port names of
// their fixtures), never one machine id: the numbers one leaves behind are
// its own, and the other's live reservations stand.
TEST_F(RecordDatabaseTest, AbandonedReservationsAreTheMachinesNotTheHostNames) {
  auto database = Initialised();
  const serials::SerialHolder first{"line3", "COM100", "aaaa0001"};
  const serials::SerialHolder clone{"line3", "COM100", "bbbb0002"};
  ASSERT_EQ(database->Reserve(Request("x"), first), 1u);
  ASSERT_EQ(database->Reserve(Request("x"), clone), 2u);
  const std::vector<serials::SerialNumber> voided = database->VoidAbandoned(clone);
  ASSERT_EQ(voided.size(), 1u);
  EXPECT_EQ(voided[0].Value, 2u);
  database->Commit({"x", 1}, NewRecordId());  // the first station's board, still running, passes
  Expected([&] { database->Commit({"x", 2}, NewRecordId()); }, Kind::Other);
}

// A port's claim: the same identity (host name, machine id, port) claimed by
// a run whose beat goes on while the claimant watches is refused with the
// reason; one whose beat stands still (a dead run) is taken over; another
// machine id is another claim.
TEST_F(RecordDatabaseTest, APortsClaimOfALiveRunIsRefusedAndADeadOnesTakenOver) {
  auto first = Initialised();
  auto second = Open();
  const serials::SerialHolder holder{"line3", "COM100", "aaaa0001"};
  const std::string runA = NewRecordId();
  const std::string runB = NewRecordId();
  int paused = 0;
  const auto never = [&] { ++paused; };
  EXPECT_EQ(first->ClaimPort(holder, runA, never), std::nullopt);
  EXPECT_EQ(first->ClaimPort(holder, runA, never), std::nullopt);  // its own again
  EXPECT_EQ(second->ClaimPort({"line3", "COM100", "bbbb0002"}, runB, never), std::nullopt);
  EXPECT_EQ(paused, 0);

  // Alive: its beat goes on while the second run watches.
  const std::optional<std::string> refused = second->ClaimPort(holder, runB, [&] { first->BeatClaims(runA); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("is claimed by another run that is alive"), std::string::npos) << *refused;
  EXPECT_NE(refused->find("aaaa0001"), std::string::npos) << *refused;
  EXPECT_NE(refused->find("machine id of its own"), std::string::npos) << *refused;
  // Dead: its beat stands still; the claim is the second run's from now on.
  EXPECT_EQ(second->ClaimPort(holder, runB, never), std::nullopt);
  EXPECT_EQ(paused, 1);
  EXPECT_TRUE(first->ClaimPort(holder, runA, [&] { second->BeatClaims(runB); }).has_value());
  second->ReleaseClaims(runB);
  EXPECT_EQ(first->ClaimPort(holder, runA, never), std::nullopt);
  EXPECT_EQ(paused, 1);
}

// A run's claims are beaten on their own thread while it lives, and removed
// when it ends: a second run of the same identity is refused while the
// first lives (its watch lasts until the first one's beat has gone on), and
// claims them at once after.
TEST_F(RecordDatabaseTest, StationClaimsBeatWhileTheRunLivesAndGoWithIt) {
  Initialised();
  const std::vector<serials::SerialHolder> holders = {{"line3", "COM100", "aaaa0001"}, {"line3", "COM101", "aaaa0001"}};
  std::string refused;
  auto first = StationClaims::Claim(Address(), holders, refused, [] {});
  ASSERT_TRUE(first) << refused;
  const auto beaten = [&] {
    for (int i = 0; i < 600; ++i) {
      std::string beat;
      Raw([&](odbc::Connection& raw) {
        odbc::Statement select = raw.Prepare("SELECT MIN(beat) FROM vireo_stations");
        select.Execute();
        if (select.Fetch()) beat = std::to_string(select.IntegerAt(1).value_or(0));
      });
      if (beat != "0") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no beat in 30 s";
  };
  EXPECT_FALSE(StationClaims::Claim(Address(), holders, refused, beaten));
  EXPECT_NE(refused.find("is claimed by another run that is alive"), std::string::npos) << refused;
  EXPECT_EQ(Count("vireo_stations"), 2);  // the first run's, none of the refused one's
  first.reset();
  EXPECT_EQ(Count("vireo_stations"), 0);
  int paused = 0;
  EXPECT_TRUE(StationClaims::Claim(Address(), holders, refused, [&] { ++paused; }));
  EXPECT_EQ(paused, 0);
}

// --- A server or a network that hangs --------------------------------------------

// What `call` ended with, from a thread of its own: "" when it returned,
// else the DatabaseError's kind and text ("Unreachable: ..."). A call that
// hangs fails the test rather than hanging it: the thread is left to its
// call, which ends when the test lets the server or the link go.
std::shared_future<std::string> InThread(std::function<void()> call) {
  auto promise = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> outcome = promise->get_future().share();
  std::thread([promise, call = std::move(call)] {
    std::string said;
    try {
      call();
    } catch (const DatabaseError& error) {
      said = std::string(error.kind() == Kind::Unreachable ? "Unreachable: " : "other kind: ") + error.what();
    } catch (const std::exception& error) {
      said = std::string("not a DatabaseError: ") + error.what();
    }
    promise->set_value(said);
  }).detach();
  return outcome;
}

// The outcome once the call ended; "still waiting" after `guard` (a guard
// against a hang, far beyond the call's own limit, not a measure).
std::string Within(const std::shared_future<std::string>& outcome, std::chrono::seconds guard) {
  return outcome.wait_for(guard) == std::future_status::ready ? outcome.get() : "still waiting";
}

bool SaysUnreachable(const std::string& outcome) {
  return outcome.rfind("Unreachable: ", 0) == 0 && outcome.find("cannot be reached") != std::string::npos;
}

// Every process of a server stopped (SIGSTOP) while it lives: the kernel
// still takes connections and bytes for them, nothing answers.
class StoppedProcesses {
 public:
  explicit StoppedProcesses(std::vector<pid_t> processes) : processes_(std::move(processes)) {
    for (pid_t process : processes_) kill(process, SIGSTOP);
  }
  ~StoppedProcesses() { Continue(); }
  void Continue() {
    for (pid_t process : processes_) kill(process, SIGCONT);
    processes_.clear();
  }

 private:
  std::vector<pid_t> processes_;
};

TEST(RecordDatabaseHungServerTest, StoppedServerIsUnreachableAfterTheLimitAndAStopEndsTheWait) {
  if (Environment("VIREO_TEST_DB").empty()) GTEST_SKIP() << "VIREO_TEST_DB is not set: no PostgreSQL to test against";
  OwnServer server;
  ASSERT_EQ(server.Failure(), "");
  DatabaseAddress quick = server.Address();
  quick.AnswerTimeoutSeconds = 2;
  std::shared_ptr<RecordDatabase> database = RecordDatabase::Connect(quick);
  database->Initialise();
  const serials::SerialHolder holder{"station", "COM100"};
  ASSERT_EQ(database->Reserve(Request("hung"), holder), 1u);
  // A connection of the default limit (35 s), made before the stop, whose
  // run is then stopped (Ctrl-C).
  auto stopAsked = std::make_shared<std::atomic<bool>>(false);
  DatabaseAddress patient = server.Address();
  patient.Stopped = [stopAsked] { return stopAsked->load(); };
  std::shared_ptr<RecordDatabase> sender = RecordDatabase::Connect(patient);
  const BoardRecord record = FullRecord(NewRecordId(), "2026-12-16T12:00:00.000Z");

  std::vector<pid_t> processes = server.Processes();
  ASSERT_GE(processes.size(), 2u);
  StoppedProcesses stopped(processes);
  const auto reserve = InThread([database, holder] { database->Reserve(Request("hung"), holder); });
  const auto insert = InThread([database, record] { database->Insert(record); });
  const auto connect = InThread([quick] { RecordDatabase::Connect(quick); });
  const auto waiting = InThread([sender, record] { sender->Insert(record); });
  {
    const std::string said = Within(reserve, std::chrono::seconds(90));
    EXPECT_TRUE(SaysUnreachable(said)) << said;
  }
  {
    const std::string said = Within(insert, std::chrono::seconds(90));
    EXPECT_TRUE(SaysUnreachable(said)) << said;
  }
  {
    const std::string said = Within(connect, std::chrono::seconds(90));
    EXPECT_TRUE(SaysUnreachable(said)) << said;
  }
  // Its own limit is 35 s; the stop ends its wait 2 s later.
  stopAsked->store(true);
  {
    const std::string said = Within(waiting, std::chrono::seconds(25));
    EXPECT_TRUE(SaysUnreachable(said)) << said;
  }

  // Back: the connection is made again, and the number given up never
  // reached the counter.
  stopped.Continue();
  EXPECT_EQ(database->Reserve(Request("hung"), holder), 2u);
  database->Insert(record);
  EXPECT_EQ(database->Query({}).size(), 1u);
}

TEST_F(RecordDatabaseTest, NetworkThatDropsEveryPacketIsUnreachableAndThenBack) {
  Initialised();
  test::TcpProxy proxy(PortOf(server_));
  ASSERT_NE(proxy.Port(), 0);
  DatabaseAddress through = Address();
  through.Connection = WithPort(through.Connection, proxy.Port());
  through.AnswerTimeoutSeconds = 2;
  std::shared_ptr<RecordDatabase> database = RecordDatabase::Connect(through);
  const serials::SerialHolder holder{"station", "COM100"};
  ASSERT_EQ(database->Reserve(Request("net"), holder), 1u);

  proxy.BlackHole(true);
  const auto reserve = InThread([database, holder] { database->Reserve(Request("net"), holder); });
  {
    const std::string said = Within(reserve, std::chrono::seconds(90));
    EXPECT_TRUE(SaysUnreachable(said)) << said;
  }
  const auto connect = InThread([through] { RecordDatabase::Connect(through); });
  {
    const std::string said = Within(connect, std::chrono::seconds(90));
    EXPECT_TRUE(SaysUnreachable(said)) << said;
  }

  proxy.BlackHole(false);
  EXPECT_EQ(database->Reserve(Request("net"), holder), 2u);
}

TEST_F(RecordDatabaseTest, StationWhoseLinkDiesInAReservationHoldsTheCounterOnlyBriefly) {
  Initialised();
  test::TcpProxy proxy(PortOf(server_));
  ASSERT_NE(proxy.Port(), 0);
  DatabaseAddress through = Address();
  through.Connection = WithPort(through.Connection, proxy.Port());
  through.AnswerTimeoutSeconds = 2;
  std::shared_ptr<RecordDatabase> dying = RecordDatabase::Connect(through);
  auto other = Open();
  const serials::SerialHolder there{"station-a", "COM1"};
  const serials::SerialHolder here{"station-b", "COM1"};
  ASSERT_EQ(dying->Reserve(Request("shared"), there), 1u);

  // The link dies as the reservation commits: the server keeps the
  // transaction, and the counter's row locked, for the session it thinks
  // is still there.
  proxy.FaultOnClientText("COMMIT", test::TcpProxy::Fault::DropAll);
  const auto lost = InThread([dying, there] { dying->Reserve(Request("shared"), there); });
  for (int i = 0; i < 600 && !proxy.Triggered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(proxy.Triggered());

  // The other station is told who holds the counter, and gets its number
  // once the server has ended the transaction left idle.
  std::string told;
  std::optional<std::uint64_t> number;
  for (int attempt = 0; attempt < 8 && !number; ++attempt) {
    try {
      number = other->Reserve(Request("shared"), here);
    } catch (const DatabaseError& error) {
      EXPECT_EQ(static_cast<int>(error.kind()), static_cast<int>(Kind::Unreachable)) << error.what();
      if (told.empty()) told = error.what();
    }
  }
  EXPECT_NE(told.find("held by station \"" + StationName() + "\""), std::string::npos) << told;
  // The dead station's number 2 was never committed: it is the next one.
  EXPECT_EQ(number, std::optional<std::uint64_t>(2));
  {
    const std::string said = Within(lost, std::chrono::seconds(60));
    EXPECT_TRUE(SaysUnreachable(said)) << said;
  }
}

TEST_F(RecordDatabaseTest, ReservationAskedAgainForOneBoardGivesItsNumber) {
  Initialised();
  const serials::SerialHolder holder{"station", "COM100"};
  auto database = Open();
  serials::SerialRequest board = Request("again");
  board.RecordId = NewRecordId();
  EXPECT_EQ(database->Reserve(board, holder), 1u);
  EXPECT_EQ(database->Reserve(board, holder), 1u);
  serials::SerialRequest next = Request("again");
  next.RecordId = NewRecordId();
  EXPECT_EQ(database->Reserve(next, holder), 2u);

  // The answer to a reservation's COMMIT lost on the way: the number was
  // committed, the station does not know it; asked again, it is the same.
  test::TcpProxy proxy(PortOf(server_));
  ASSERT_NE(proxy.Port(), 0);
  DatabaseAddress through = Address();
  through.Connection = WithPort(through.Connection, proxy.Port());
  through.AnswerTimeoutSeconds = 2;
  std::shared_ptr<RecordDatabase> lossy = RecordDatabase::Connect(through);
  serials::SerialRequest third = Request("again");
  third.RecordId = NewRecordId();
  proxy.FaultOnClientText("COMMIT", test::TcpProxy::Fault::LoseAnswers);
  const auto first = InThread([lossy, third, holder] { lossy->Reserve(third, holder); });
  {
    const std::string said = Within(first, std::chrono::seconds(90));
    EXPECT_TRUE(SaysUnreachable(said)) << said;
  }
  EXPECT_EQ(lossy->Reserve(third, holder), 3u);
  lossy->Commit({"again", 3}, third.RecordId);
  EXPECT_EQ(Count("vireo_serials"), 3);
  EXPECT_EQ(lossy->Reserve(Request("again"), holder), 4u);
}

}  // namespace
}  // namespace vireo::records
