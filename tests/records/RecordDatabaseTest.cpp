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
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "records/Odbc.h"
#include "records/RecordDatabase.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vireo::records {
namespace {

using Kind = DatabaseError::Kind;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// `connection` with its Database= attribute (any case) made `database`.
std::string WithDatabase(const std::string& connection, const std::string& database) {
  std::string result;
  bool replaced = false;
  std::size_t start = 0;
  while (start < connection.size()) {
    std::size_t end = connection.find(';', start);
    if (end == std::string::npos) end = connection.size();
    std::string attribute = connection.substr(start, end - start);
    std::string key = attribute.substr(0, attribute.find('='));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key == "database") {
      attribute = "Database=" + database;
      replaced = true;
    }
    if (!attribute.empty()) result += attribute + ";";
    start = end + 1;
  }
  if (!replaced) result += "Database=" + database + ";";
  return result;
}

std::string Braced(const std::string& value) {
  std::string braced = "{";
  for (char c : value) braced += c == '}' ? std::string("}}") : std::string(1, c);
  return braced + "}";
}

std::string Expected(const std::function<void()>& action, Kind kind) {
  try {
    action();
  } catch (const DatabaseError& error) {
    EXPECT_EQ(static_cast<int>(error.kind()), static_cast<int>(kind)) << error.what();
    return error.what();
  }
  ADD_FAILURE() << "no DatabaseError";
  return {};
}

// A database of the test's own on the server that VIREO_TEST_DB names.
class RecordDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Environment("VIREO_TEST_DB");
    password_ = Environment("VIREO_TEST_DB_PASSWORD");
    if (server_.empty()) {
      GTEST_SKIP() << "VIREO_TEST_DB is not set: no PostgreSQL to test against "
                      "(scripts/throwaway-postgres.sh start DIR; source DIR/env)";
    }
    std::random_device random;
    name_ = "t_" + std::to_string(random()) + "_" + std::to_string(random());
    Admin([&](odbc::Connection& admin) { admin.Prepare("CREATE DATABASE " + name_).Execute(); });
  }

  void TearDown() override {
    if (name_.empty()) return;
    Admin([&](odbc::Connection& admin) { admin.Prepare("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").Execute(); });
  }

  // The server's own database, for what the tests do around vireo-boot.
  void Admin(const std::function<void(odbc::Connection&)>& work) {
    odbc::Connection admin(server_ + "PWD=" + Braced(password_) + ";", 5);
    work(admin);
  }

  // The test's database, as vireo-boot reaches it, and in the raw.
  DatabaseAddress Address() const { return {WithDatabase(server_, name_), password_}; }
  std::unique_ptr<RecordDatabase> Open() const { return RecordDatabase::Connect(Address()); }
  std::unique_ptr<RecordDatabase> Initialised() const {
    auto database = Open();
    database->Initialise();
    return database;
  }
  void Raw(const std::function<void(odbc::Connection&)>& work) {
    odbc::Connection raw(Address().Connection + "PWD=" + Braced(password_) + ";", 5);
    work(raw);
  }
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

std::vector<std::string> IdsOf(const std::vector<BoardRecord>& records) {
  std::vector<std::string> ids;
  for (const BoardRecord& record : records) ids.push_back(record.RecordId);
  return ids;
}

// --- The schema ---------------------------------------------------------------

TEST_F(RecordDatabaseTest, InitialiseMakesTheTablesOnceAndThenLeavesThemAlone) {
  auto database = Open();
  const std::string missing = Expected([&] { database->CheckSchema(); }, Kind::SchemaMissing);
  EXPECT_NE(missing.find("vireo-boot db init"), std::string::npos) << missing;
  Expected([&] { database->Insert(FullRecord(NewRecordId(), "2026-12-16T12:00:00.000Z")); }, Kind::SchemaMissing);

  EXPECT_EQ(database->Initialise(), 0);
  database->CheckSchema();
  database->Insert(FullRecord("00000000-0000-4000-8000-000000000001", "2026-12-16T12:00:00.000Z"));
  EXPECT_EQ(database->Initialise(), kSchemaVersion);
  EXPECT_EQ(Open()->Initialise(), kSchemaVersion);
  database->CheckSchema();
  EXPECT_EQ(Count("vireo_records"), 1);
  EXPECT_EQ(Count("vireo_schema"), 1);
}

TEST_F(RecordDatabaseTest, StationsInitialisingAtOnceAllSucceed) {
  constexpr int kStations = 3;
  std::vector<std::string> failures(kStations);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStations; ++i) {
    threads.emplace_back([&, i] {
      try {
        const int found = Open()->Initialise();
        if (found != 0 && found != kSchemaVersion) failures[i] = "found version " + std::to_string(found);
      } catch (const std::exception& error) {
        failures[i] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  Open()->CheckSchema();
  EXPECT_EQ(Count("vireo_schema"), 1);
}

TEST_F(RecordDatabaseTest, NewerSchemaIsRefusedAndLeftUntouched) {
  // Only the version table of a newer program: nothing may be added to it.
  Raw([](odbc::Connection& raw) {
    raw.Prepare("CREATE TABLE vireo_schema (version INTEGER NOT NULL)").Execute();
    raw.Prepare("INSERT INTO vireo_schema (version) VALUES (?)").Integer(1, kSchemaVersion + 1).Execute();
  });
  auto database = Open();
  const std::string message = Expected([&] { database->Initialise(); }, Kind::SchemaTooNew);
  EXPECT_NE(message.find("newer"), std::string::npos) << message;
  Expected([&] { database->CheckSchema(); }, Kind::SchemaTooNew);
  Raw([](odbc::Connection& raw) {
    odbc::Statement tables = raw.Prepare(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_name LIKE 'vireo%' AND table_schema = 'public'");
    tables.Execute();
    ASSERT_TRUE(tables.Fetch());
    EXPECT_EQ(tables.IntegerAt(1), 1);
  });
  EXPECT_EQ(Count("vireo_schema"), 1);
}

// A database of version 1 (no failure columns), as stations of that version
// made it: this program stores and reads its records without their failure
// until `db init` brings it up to version 2, which keeps the rows there.
TEST_F(RecordDatabaseTest, VersionOneIsUsedAsItIsThenBroughtUpToVersionTwo) {
  Initialised();
  Raw([](odbc::Connection& raw) {
    for (const char* column : {"failure_kind", "failure_region", "failure_page", "failure_attempts"}) {
      raw.Prepare(std::string("ALTER TABLE vireo_records DROP COLUMN ") + column).Execute();
    }
    raw.Prepare("UPDATE vireo_schema SET version = 1").Execute();
  });
  auto database = Open();
  database->CheckSchema();
  const BoardRecord old = FullRecord("00000000-0000-4000-8000-0000000000a1", "2026-12-16T12:00:00.000Z");
  database->Insert(old);
  std::vector<BoardRecord> stored = database->Query({});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].Failure.Failed());
  EXPECT_EQ(stored[0].LastLogLine, old.LastLogLine);
  RecordFilter byFailure;
  byFailure.Failure = "page_attempts";
  EXPECT_TRUE(database->Query(byFailure).empty());

  EXPECT_EQ(Open()->Initialise(), 1);
  auto upgraded = Open();
  upgraded->CheckSchema();
  const BoardRecord now = FullRecord("00000000-0000-4000-8000-0000000000a2", "2026-12-16T13:00:00.000Z");
  upgraded->Insert(now);
  stored = upgraded->Query({});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_FALSE(stored[0].Failure.Failed());  // the row of version 1 has none
  ExpectSame(stored[1], now);
  EXPECT_EQ(IdsOf(upgraded->Query(byFailure)), std::vector<std::string>{now.RecordId});
  EXPECT_EQ(upgraded->Initialise(), kSchemaVersion);
}

// --- Records ------------------------------------------------------------------

TEST_F(RecordDatabaseTest, RecordSentTwiceIsStoredOnce) {
  auto database = Initialised();
  const BoardRecord record = FullRecord(NewRecordId(), "2026-12-16T12:03:04.517Z");
  database->Insert(record);
  BoardRecord again = record;
  again.Outcome = "passed";  // a different copy under the same id changes nothing
  database->Insert(again);
  Open()->Insert(record);
  const std::vector<BoardRecord> stored = database->Query({});
  ASSERT_EQ(stored.size(), 1u);
  ExpectSame(stored[0], record);
}

TEST_F(RecordDatabaseTest, RecordWithoutIdIsRefused) {
  auto database = Initialised();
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

TEST_F(RecordDatabaseTest, TextsThatLookLikeSqlAreStoredAsText) {
  auto database = Initialised();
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
    EXPECT_EQ(database->Query(filter).size(), 1u) << text;
  }
  EXPECT_EQ(Count("vireo_serials"), 0);
}

TEST_F(RecordDatabaseTest, BytesTheServerWouldRefuseAreStoredReplaced) {
  // Not UTF-8, and a NUL: PostgreSQL refuses both in text. The record is
  // stored with U+FFFD in their place rather than never.
  auto database = Initialised();
  BoardRecord record = FullRecord(NewRecordId(), "2026-12-16T12:00:00.000Z");
  static constexpr char kBytes[] = "bad \xC3 byte, a NUL \0 here";
  record.LastLogLine = std::string(kBytes, sizeof kBytes - 1);
  record.Operator = std::string(300, 'x');  // longer than its column: cut
  database->Insert(record);
  const std::vector<BoardRecord> stored = database->Query({});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].LastLogLine, "bad \xEF\xBF\xBD byte, a NUL \xEF\xBF\xBD here");
  EXPECT_EQ(stored[0].Operator, std::string(255, 'x'));
}

// --- Reaching the server ----------------------------------------------------------

TEST(ShownConnectionTest, PasswordsAreHidden) {
  struct Case {
    std::string Connection;
    std::string Shown;
  };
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
  const std::string secret = "do-not-show-" + std::to_string(std::random_device()());
  struct Case {
    DatabaseAddress Address;
    Kind Expected;
  };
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
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string connection = "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" +
                                 std::to_string(ntohs(address.sin_port)) + ";Database=vireo;Uid=vireo;";
  const std::string message = Expected([&] { RecordDatabase::Connect({connection, "secret-pw"}); }, Kind::Unreachable);
  EXPECT_EQ(message.find("secret-pw"), std::string::npos) << message;
  close(listener);
}

TEST_F(RecordDatabaseTest, RefusedLoginSaysSoWithoutThePassword) {
  const std::string wrong = "wrong;pass}word-" + std::to_string(std::random_device()());
  const DatabaseAddress inString{Address().Connection + "PWD=" + Braced(wrong) + ";", ""};
  const std::vector<DatabaseAddress> addresses = {
      {Address().Connection, wrong},
      inString,
      {Address().Connection, ""},
  };
  for (const DatabaseAddress& address : addresses) {
    const std::string message = Expected([&] { RecordDatabase::Connect(address); }, Kind::Login);
    EXPECT_EQ(message.find("pass}"), std::string::npos) << message;
    EXPECT_EQ(message.find(wrong), std::string::npos) << message;
  }
  // A password in the connection string is the one used: the address's is
  // then left out.
  const DatabaseAddress own{Address().Connection + "PWD=" + Braced(password_) + ";", wrong};
  RecordDatabase::Connect(own)->Initialise();
}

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
  OwnServer() {
    const test::ProgramRun run = Script("start");
    if (run.Status != 0) {
      failure_ = run.Err;
      return;
    }
    address_.Connection = run.Out.substr(0, run.Out.find('\n'));
    // DIR/env's password line, as printf %q quotes it.
    std::ifstream env(dir_.Path() + "/env");
    const std::string prefix = "export VIREO_TEST_DB_PASSWORD=";
    for (std::string line; std::getline(env, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      for (std::size_t i = prefix.size(); i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        address_.Password += line[i];
      }
    }
  }
  ~OwnServer() { Script("stop"); }

  const std::string& Failure() const { return failure_; }
  const DatabaseAddress& Address() const { return address_; }
  test::ProgramRun Script(const std::string& action) {
    return test::RunProgram("bash", {VIREO_SOURCE_DIR "/scripts/throwaway-postgres.sh", action, dir_.Path()});
  }

 private:
  test::TempDir dir_;
  DatabaseAddress address_;
  std::string failure_;
};

TEST(RecordDatabaseServerLossTest, ServerStoppedUnderAConnectionAndBack) {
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
  Expected([&] { database->Insert(record); }, Kind::Unreachable);
  Expected([&] { database->Insert(record); }, Kind::Unreachable);
  Expected([&] { database->Reserve(Request("device-5"), holder); }, Kind::Unreachable);

  ASSERT_EQ(server.Script("start").Status, 0);
  database->Insert(record);
  database->Insert(record);
  EXPECT_EQ(database->Query({}).size(), 1u);
  // Number 1 was committed to the database before the stop: never again.
  EXPECT_EQ(database->Reserve(Request("device-5"), holder), 2u);
  const std::vector<serials::SerialNumber> voided = database->VoidAbandoned(holder);
  EXPECT_EQ(voided.size(), 2u);
}

// --- Serial numbers -----------------------------------------------------------------


TEST_F(RecordDatabaseTest, ConnectionsReservingAtOnceNeverShareANumber) {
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
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kConnections * kEach));
  EXPECT_EQ(*all.begin(), 1000u);
  EXPECT_EQ(*all.rbegin(), 1000u + kConnections * kEach - 1);
  EXPECT_EQ(Count("vireo_serials"), kConnections * kEach);
  EXPECT_EQ(Count("vireo_counters"), 1);
}

TEST_F(RecordDatabaseTest, CounterLockedByAStalledStationGivesUpAndComesBack) {
  auto database = Initialised();
  const serials::SerialHolder holder{"station", "COM100"};
  ASSERT_EQ(database->Reserve(Request("locked"), holder), 1u);
  DatabaseAddress impatient = Address();
  impatient.AnswerTimeoutSeconds = 1;
  auto waiting = RecordDatabase::Connect(impatient);
  // Another station's transaction that took the counter's row and stalls.
  Raw([&](odbc::Connection& stalled) {
    stalled.Begin();
    stalled.Prepare("UPDATE vireo_counters SET next_value = next_value WHERE name = ?").Text(1, "locked").Execute();
    const std::string message = Expected([&] { waiting->Reserve(Request("locked"), holder); }, Kind::Unreachable);
    EXPECT_NE(message.find("locked"), std::string::npos) << message;
    // Other counters are not held up.
    EXPECT_EQ(waiting->Reserve(Request("free-counter"), holder), 1u);
    stalled.Rollback();
  });
  EXPECT_EQ(waiting->Reserve(Request("locked"), holder), 2u);
}

TEST_F(RecordDatabaseTest, CounterEndsAtItsLastNumber) {
  auto database = Initialised();
  const serials::SerialHolder holder{"station", "COM100"};
  std::vector<std::optional<std::uint64_t>> numbers;
  for (int i = 0; i < 4; ++i) numbers.push_back(database->Reserve(Request("short", 5, 7), holder));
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
  database->Void({counter, 1}, NewRecordId(), false);
  database->Void({counter, 2}, NewRecordId(), true);
  database->Commit({counter, 3}, NewRecordId());
  // Without reuse the freed number waits; with it, the next board of any port gets it.
  EXPECT_EQ(database->Reserve(Request(counter), other), 4u);
  EXPECT_EQ(database->Reserve(Request(counter, 1, std::nullopt, true), other), 2u);
  EXPECT_EQ(database->Reserve(Request(counter, 1, std::nullopt, true), other), 5u);
  // A freed number above Last is not handed out under that Last.
  database->Void({counter, 5}, NewRecordId(), true);
  EXPECT_EQ(database->Reserve(Request(counter, 1, 4, true), other), std::nullopt);
  EXPECT_EQ(database->Reserve(Request(counter, 1, 5, true), other), 5u);
}

TEST_F(RecordDatabaseTest, EndingAReservationTwiceOrOneNeverMade) {
  auto database = Initialised();
  const serials::SerialHolder holder{"station", "COM100"};
  ASSERT_EQ(database->Reserve(Request("c"), holder), 1u);
  const std::string record = NewRecordId();
  database->Commit({"c", 1}, record);
  database->Commit({"c", 1}, record);  // the answer was lost: sent again
  const std::string committed = Expected([&] { database->Void({"c", 1}, record, false); }, Kind::Other);
  EXPECT_NE(committed.find("committed"), std::string::npos) << committed;
  Expected([&] { database->Commit({"c", 1}, NewRecordId()); }, Kind::Other);
  Expected([&] { database->Commit({"c", 2}, NewRecordId()); }, Kind::Other);
  Expected([&] { database->Void({"no-such-counter", 1}, NewRecordId(), true); }, Kind::Other);
}

TEST_F(RecordDatabaseTest, AbandonedReservationsOfOnePortAreVoidedAndReturned) {
  auto database = Initialised();
  const serials::SerialHolder died{"station-a", "COM100"};
  const serials::SerialHolder samePortElsewhere{"station-b", "COM100"};
  const serials::SerialHolder otherPort{"station-a", "COM101"};
  ASSERT_EQ(database->Reserve(Request("x"), died), 1u);
  ASSERT_EQ(database->Reserve(Request("y", 10), died), 10u);
  ASSERT_EQ(database->Reserve(Request("x"), died), 2u);
  ASSERT_EQ(database->Reserve(Request("x"), samePortElsewhere), 3u);
  ASSERT_EQ(database->Reserve(Request("x"), otherPort), 4u);
  database->Commit({"x", 2}, NewRecordId());

  const std::vector<serials::SerialNumber> voided = database->VoidAbandoned(died);
  ASSERT_EQ(voided.size(), 2u);
  EXPECT_EQ(voided[0].Counter, "x");
  EXPECT_EQ(voided[0].Value, 1u);
  EXPECT_EQ(voided[1].Counter, "y");
  EXPECT_EQ(voided[1].Value, 10u);
  EXPECT_TRUE(database->VoidAbandoned(died).empty());
  // The others still hold theirs; the voided ones are never handed out again.
  database->Commit({"x", 3}, NewRecordId());
  database->Commit({"x", 4}, NewRecordId());
  Expected([&] { database->Commit({"x", 1}, NewRecordId()); }, Kind::Other);
  EXPECT_EQ(database->Reserve(Request("x", 1, std::nullopt, true), died), 5u);
}

}  // namespace
}  // namespace vireo::records
