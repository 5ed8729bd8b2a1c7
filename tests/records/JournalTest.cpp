// The journal: records appended by the board log wait past the sent mark
// until a database takes them; sent again (a lost mark, a crash between an
// insert and the mark) they are stored once. Against the test command's
// PostgreSQL (VIREO_TEST_DB); skipped without it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/BoardLog.h"
#include "records/Journal.h"
#include "records/RecordDatabase.h"
#include "records/RecordSender.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

namespace vireo::records {
namespace {

BoardRecord Board(int n) {
  BoardRecord r;
  r.Time = "2026-12-17T10:00:0" + std::to_string(n) + ".000Z";
  r.RecordId = NewRecordId();
  r.Station = "bench, \"3\"";
  r.Port = "COM" + std::to_string(100 + n);
  r.Outcome = n % 2 == 0 ? "failed" : "passed";
  r.Board = n;
  r.Serial = std::to_string(1000 + n);
  r.SerialCounter = "device-5";
  return r;
}

class JournalTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::optional<test::TestDatabase> made = test::TestDatabase::Make()) database_.emplace(std::move(*made));
    if (!database_) GTEST_SKIP() << "no database server for the tests (VIREO_TEST_DB)";
    ASSERT_FALSE(database_->Name().empty());
    connection_ = RecordDatabase::Connect({database_->Connection(), database_->Password()});
    connection_->Initialise();
  }
  std::string Path() const { return dir_.Path() + "/" + GetParam(); }
  void Append(const BoardRecord& record) {
    std::string error;
    std::optional<BoardLog> log = BoardLog::Open(Path(), error);
    ASSERT_TRUE(log) << error;
    ASSERT_TRUE(log->Append(record, error)) << error;
  }
  std::string Stored() const { return database_->Value("SELECT COUNT(*) FROM vireo_records"); }

  std::optional<test::TestDatabase> database_;
  std::unique_ptr<RecordDatabase> connection_;
  test::TempDir dir_;
};

TEST_P(JournalTest, WaitingRecordsAreSentOnceWhateverTheMark) {
  for (int n = 1; n <= 3; ++n) Append(Board(n));
  Journal journal(Path());
  EXPECT_EQ(journal.Waiting(), 3u);
  EXPECT_EQ(journal.SendWaiting(*connection_), 3u);
  EXPECT_EQ(journal.Waiting(), 0u);
  EXPECT_EQ(journal.SendWaiting(*connection_), 0u);
  EXPECT_EQ(Stored(), "3");

  Append(Board(4));
  EXPECT_EQ(journal.Waiting(), 1u);
  EXPECT_EQ(journal.SendWaiting(*connection_), 1u);
  EXPECT_EQ(database_->Value("SELECT station || ' ' || port || ' ' || serial FROM vireo_records WHERE board = 4"),
            "bench, \"3\" COM104 1004");

  // The mark lost (or a crash before it was written): all is sent again,
  // and stored once.
  std::filesystem::remove(Path() + ".sent");
  EXPECT_EQ(journal.Waiting(), 4u);
  EXPECT_EQ(journal.SendWaiting(*connection_), 4u);
  EXPECT_EQ(Stored(), "4");
  // A mark that is no number counts as none.
  std::ofstream(Path() + ".sent") << "garbage\n";
  EXPECT_EQ(journal.Waiting(), 4u);
}

// A failed board's failure goes through the journal, JSON or CSV, into the
// database's columns as it was told.
TEST_P(JournalTest, AFailureArrivesWhole) {
  BoardRecord failed = Board(2);
  failed.LastLogLine = "      Unknown error (Cmd: 122) - próba 5/5.";
  failed.Failure.Kind = "page_attempts";
  failed.Failure.Region = "eeprom";
  failed.Failure.Page = 0;
  failed.Failure.Attempts = {"no_answer", "damaged", "checksum", "checksum", "unknown:122"};
  failed.Failure.Line = failed.LastLogLine;
  Append(Board(1));
  Append(failed);
  EXPECT_EQ(Journal(Path()).SendWaiting(*connection_), 2u);
  EXPECT_EQ(database_->Value("SELECT failure_kind || '|' || failure_region || '|' || failure_page || '|' || "
                             "failure_attempts FROM vireo_records WHERE board = 2"),
            "page_attempts|eeprom|0|no_answer damaged checksum checksum unknown:122");
  EXPECT_EQ(database_->Value("SELECT COUNT(*) FROM vireo_records WHERE board = 1 AND failure_kind IS NULL"), "1");
  RecordFilter byKind;
  byKind.Failure = "page_attempts";
  const std::vector<BoardRecord> found = connection_->Query(byKind);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Failure.Attempts, failed.Failure.Attempts);
  EXPECT_EQ(found[0].Failure.Line, failed.LastLogLine);
}

TEST_P(JournalTest, ALineCutOffByACrashIsPassedOverAndTheNextRecordGoes) {
  Append(Board(1));
  // A crash in the middle of a write left half a line; the next record
  // starts on a line of its own.
  std::ofstream(Path(), std::ios::app) << "{\"time\":\"2026-12-17T10:00:0";
  Append(Board(3));
  Journal journal(Path());
  EXPECT_EQ(journal.Waiting(), 3u);  // the cut line counts until it is passed over
  EXPECT_EQ(journal.SendWaiting(*connection_), 2u);
  EXPECT_EQ(journal.Waiting(), 0u);
  EXPECT_EQ(Stored(), "2");
}

TEST_P(JournalTest, ADatabaseThatCannotBeReachedLeavesTheRecordsWaiting) {
  Append(Board(1));
  Journal journal(Path());
  test::TestDatabase::Server nowhere{"Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=x;Uid=x;", "pw"};
  EXPECT_THROW(
      {
        auto unreachable = RecordDatabase::Connect({nowhere.Connection, nowhere.Password});
        journal.SendWaiting(*unreachable);
      },
      DatabaseError);
  EXPECT_EQ(journal.Waiting(), 1u);
}

// The sender on its own thread: the ports' threads append and nudge; by the
// end every record is in the database, once.
TEST_P(JournalTest, TheSenderTakesWhatThePortsAppend) {
  std::string error;
  std::optional<BoardLog> log = BoardLog::Open(Path(), error);
  ASSERT_TRUE(log) << error;
  Journal journal(Path());
  RecordSender sender(journal, {database_->Connection(), database_->Password()}, [](const std::string&) {});
  sender.Start(nullptr);
  std::vector<std::thread> ports;
  for (int port = 0; port < 4; ++port) {
    ports.emplace_back([&, port] {
      for (int n = 0; n < 5; ++n) {
        std::string failed;
        BoardRecord record = Board(n);
        record.Port = "COM" + std::to_string(port);
        if (log->Append(record, failed)) sender.Nudge();
      }
    });
  }
  for (std::thread& port : ports) port.join();
  EXPECT_EQ(sender.Finish(std::chrono::seconds(30)), 0u);
  EXPECT_EQ(Stored(), "20");
  EXPECT_EQ(journal.Waiting(), 0u);
}

TEST_P(JournalTest, ASenderWithoutItsDatabaseSaysSoOnceAndKeepsTheRecords) {
  Append(Board(1));
  Append(Board(2));
  Journal journal(Path());
  std::vector<std::string> told;
  RecordSender sender(journal, {"Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=x;Uid=x;", "pw"},
                      [&told](const std::string& text) { told.push_back(text); }, std::chrono::milliseconds(50));
  sender.Start(nullptr);
  sender.Nudge();
  EXPECT_EQ(sender.Finish(std::chrono::seconds(30)), 2u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("wait in the journal"), std::string::npos) << told[0];
  EXPECT_EQ(told[0].find("pw"), std::string::npos) << told[0];
}

INSTANTIATE_TEST_SUITE_P(Formats, JournalTest, ::testing::Values("journal.jsonl", "journal.csv"),
                         [](const auto& info) { return std::string(info.param).find("csv") != std::string::npos ? "Csv" : "JsonLines"; });

// A journal an older version wrote: its records have no id. Each gets one
// made from its line, the same at every try, so it is stored once.
TEST(JournalOlderRecords, ARecordWithoutAnIdIsStoredOnce) {
  std::optional<test::TestDatabase> database = test::TestDatabase::Make();
  if (!database) GTEST_SKIP() << "no database server for the tests (VIREO_TEST_DB)";
  auto connection = RecordDatabase::Connect({database->Connection(), database->Password()});
  connection->Initialise();
  test::TempDir dir;
  const std::string path = dir.Path() + "/old.jsonl";
  std::ofstream(path) << "{\"time\":\"2026-12-01T08:00:00.000Z\",\"station\":\"old\",\"outcome\":\"passed\","
                         "\"exit\":0,\"seconds\":1.5,\"board\":1}\n";
  Journal journal(path);
  EXPECT_EQ(journal.SendWaiting(*connection), 1u);
  std::filesystem::remove(path + ".sent");
  EXPECT_EQ(journal.SendWaiting(*connection), 1u);
  EXPECT_EQ(database->Value("SELECT COUNT(*) FROM vireo_records"), "1");
  EXPECT_EQ(database->Value("SELECT LENGTH(record_id) FROM vireo_records"), "36");
}

}  // namespace
}  // namespace vireo::records
