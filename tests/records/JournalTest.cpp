// The journal: records appended by the board log wait past the sent mark
// until a database takes them; sent again (a lost mark, a crash between an
// insert and the mark) they are stored once. Against the test command's
// PostgreSQL (VIREO_TEST_DB); skipped without it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/BoardLog.h"
#include "base/Sha256.h"
#include "records/DatabaseSerials.h"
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

// A record whose id the database cannot key (one longer than a UUID, from
// a journal written by hand or by another tool) holds up no record after
// it: it is stored under an id made from its line, the same at every try.
TEST_P(JournalTest, ARecordIdTheDatabaseCannotKeyHoldsUpNoRecord) {
  BoardRecord odd = Board(1);
  odd.RecordId = std::string(40, 'a');
  Append(odd);
  Append(Board(2));
  Journal journal(Path());
  EXPECT_EQ(journal.SendWaiting(*connection_), 2u);
  EXPECT_EQ(journal.Waiting(), 0u);
  EXPECT_EQ(Stored(), "2");
  std::filesystem::remove(Path() + ".sent");
  EXPECT_EQ(journal.SendWaiting(*connection_), 2u);
  EXPECT_EQ(Stored(), "2");
  EXPECT_EQ(database_->Value("SELECT LENGTH(record_id) FROM vireo_records WHERE board = 1"), "36");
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
  // A password that no other part of the message can hold by chance: the
  // message names the journal, whose folder's random name (mkdtemp's letters
  // and digits) once held "pw".
  const std::string password = "never-shown!" + std::to_string(std::random_device()());
  RecordSender sender(journal, {"Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=x;Uid=x;", password},
                      [&told](const std::string& text) { told.push_back(text); }, std::chrono::milliseconds(50));
  const auto before = std::chrono::system_clock::now();
  EXPECT_FALSE(sender.LastTrouble()) << "nothing has failed yet";
  sender.Start(nullptr);
  sender.Nudge();
  EXPECT_EQ(sender.Finish(std::chrono::seconds(30)), 2u);
  // The station's page says why the records wait, and since the first round
  // that failed (not the last of the retries).
  const std::optional<RecordSender::Trouble> trouble = sender.LastTrouble();
  ASSERT_TRUE(trouble);
  EXPECT_EQ(trouble->Why, "the database cannot be reached");
  EXPECT_GE(trouble->Since, before);
  EXPECT_LE(trouble->Since, std::chrono::system_clock::now());
  EXPECT_EQ(trouble->Why.find(password), std::string::npos);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("wait in the journal"), std::string::npos) << told[0];
  EXPECT_EQ(told[0].find(password), std::string::npos) << told[0];
}

// The journal rotated under a running station (logrotate's two ways), or
// moved away with its mark left behind: every record written to any of the
// files reaches the database once. The station's board log stays open
// across the rotation, as a running station's does, and writes to the file
// its name names.
TEST_P(JournalTest, ARotatedOrMovedJournalLosesNoRecord) {
  enum class Rotation { RenameAndCreate, CopyTruncate, MovedAway };
  for (const Rotation rotation : {Rotation::RenameAndCreate, Rotation::CopyTruncate, Rotation::MovedAway}) {
    database_->Value("DELETE FROM vireo_records");
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) std::filesystem::remove_all(entry);
    std::string error;
    std::optional<BoardLog> log = BoardLog::Open(Path(), error);
    ASSERT_TRUE(log) << error;
    const auto append = [&](int from, int to) {
      for (int n = from; n <= to; ++n) ASSERT_TRUE(log->Append(Board(n), error)) << error;
    };
    append(1, 3);
    Journal journal(Path());
    ASSERT_EQ(journal.SendWaiting(*connection_), 3u);
    append(4, 5);  // waiting when the journal is rotated
    const std::string rotated = Path() + ".1";
    // Another folder: a journal moved there is not beside its mark.
    std::filesystem::create_directories(dir_.Path() + "/elsewhere");
    const std::string movedTo = dir_.Path() + "/elsewhere/" + GetParam();
    switch (rotation) {
      case Rotation::RenameAndCreate:
        std::filesystem::rename(Path(), rotated);
        { std::ofstream create(Path()); }  // logrotate's create: an empty file (no CSV header)
        break;
      case Rotation::CopyTruncate:
        std::filesystem::copy_file(Path(), rotated);
        std::filesystem::resize_file(Path(), 0);
        break;
      case Rotation::MovedAway:
        std::filesystem::rename(Path(), movedTo);
        break;
    }
    append(6, 7);
    journal.SendWaiting(*connection_);
    const std::vector<std::string> notes = journal.TakeNotes();
    if (rotation == Rotation::MovedAway) {
      EXPECT_EQ(Stored(), "5");  // 4 and 5 are in the moved journal, which is not here to send
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].find("was written for another journal"), std::string::npos) << notes[0];
      Journal moved(movedTo);
      EXPECT_EQ(moved.SendWaiting(*connection_), 5u);  // its own mark is none: all of it, stored once
    } else {
      EXPECT_TRUE(notes.empty()) << notes[0];
    }
    EXPECT_EQ(Stored(), "7") << static_cast<int>(rotation);
    EXPECT_EQ(journal.Waiting(), 0u) << static_cast<int>(rotation);
    // The new journal goes on from its own mark; the rotated one no longer counts.
    append(8, 8);
    EXPECT_EQ(journal.Waiting(), 1u);
    EXPECT_EQ(journal.SendWaiting(*connection_), 1u);
    EXPECT_EQ(Stored(), "8");
  }
}

// The journal rotated again and again while the database could not be
// reached (logrotate's numbered chain, journal -> journal.1 -> journal.2,
// or its copies and truncations): the records of every rotated file past
// the mark go, the one in the middle too, each once; and once all is sent,
// a rotation sends nothing again. Each rotation is an hour after the one
// before, as a rotated file's time says; or the clock was set back an hour
// before each (the rotated files' times say each is older than the one
// rotated before it).
TEST_P(JournalTest, AJournalRotatedTwiceLosesNoRecordOfTheMiddleFile) {
  enum class Rotation { RenameAndCreate, CopyTruncate };
  for (const bool clockBack : {false, true})
  for (const Rotation rotation : {Rotation::RenameAndCreate, Rotation::CopyTruncate}) {
    const std::string name =
        std::string(rotation == Rotation::RenameAndCreate ? "rename" : "copytruncate") + (clockBack ? ", clock back" : "");
    database_->Value("DELETE FROM vireo_records");
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) std::filesystem::remove_all(entry);
    std::string error;
    std::optional<BoardLog> log = BoardLog::Open(Path(), error);
    ASSERT_TRUE(log) << error;
    const auto append = [&](int from, int to) {
      for (int n = from; n <= to; ++n) ASSERT_TRUE(log->Append(Board(n), error)) << error;
    };
    int rotations = 0;
    const auto rotate = [&] {
      ++rotations;
      for (int n = rotations - 1; n >= 1; --n) {
        std::filesystem::rename(Path() + "." + std::to_string(n), Path() + "." + std::to_string(n + 1));
      }
      if (rotation == Rotation::RenameAndCreate) {
        std::filesystem::rename(Path(), Path() + ".1");
        std::ofstream create(Path());
      } else {
        std::filesystem::copy_file(Path(), Path() + ".1");
        std::filesystem::resize_file(Path(), 0);
      }
      const auto now = std::filesystem::file_time_type::clock::now();
      for (int n = 1; n <= rotations; ++n) {
        std::filesystem::last_write_time(Path() + "." + std::to_string(n),
                                         clockBack ? now + std::chrono::hours(n) : now - std::chrono::hours(n));
      }
    };
    append(1, 3);
    Journal journal(Path());
    ASSERT_EQ(journal.SendWaiting(*connection_), 3u) << name;
    append(4, 5);  // the database is away from here on
    rotate();
    append(6, 7);  // these are in the middle file after the next rotation
    rotate();
    append(8, 9);
    EXPECT_EQ(journal.Waiting(), 6u) << name;
    EXPECT_EQ(journal.SendWaiting(*connection_), 6u) << name;
    EXPECT_TRUE(journal.TakeNotes().empty()) << name;
    EXPECT_EQ(Stored(), "9") << name;
    EXPECT_EQ(journal.Waiting(), 0u) << name;
    EXPECT_EQ(journal.SendWaiting(*connection_), 0u) << name;
    // All sent, then rotated once more: only what came after goes.
    rotate();
    append(10, 10);
    EXPECT_EQ(journal.Waiting(), 1u) << name;
    EXPECT_EQ(journal.SendWaiting(*connection_), 1u) << name;
    EXPECT_EQ(Stored(), "10") << name;
    // Twice again, with records waiting in the last file before each.
    append(11, 11);
    rotate();
    append(12, 12);
    rotate();
    append(13, 13);
    EXPECT_EQ(journal.SendWaiting(*connection_), 3u) << name;
    EXPECT_EQ(Stored(), "13") << name;
    EXPECT_EQ(journal.Waiting(), 0u) << name;
  }
}

// The database away from the journal's first record on (no mark was ever
// written), and the journal rotated, once or twice, by logrotate's two ways:
// the rotated files' records wait too, the passed ones are seen by the
// serial numbers' settling, and all go once the database is back.
TEST_P(JournalTest, AJournalRotatedBeforeItsFirstSendLosesNoRecord) {
  enum class Rotation { RenameAndCreate, CopyTruncate };
  for (const int rotations : {1, 2})
  for (const Rotation rotation : {Rotation::RenameAndCreate, Rotation::CopyTruncate}) {
    const std::string name = std::string(rotation == Rotation::RenameAndCreate ? "rename " : "copytruncate ") +
                             std::to_string(rotations);
    database_->Value("DELETE FROM vireo_records");
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) std::filesystem::remove_all(entry);
    std::set<std::string> passed;
    int board = 0;
    const auto append = [&](int count) {
      for (int i = 0; i < count; ++i) {
        const BoardRecord record = Board(++board);
        if (record.Outcome == "passed") passed.insert(record.RecordId);
        Append(record);
      }
    };
    append(2);
    for (int r = 1; r <= rotations; ++r) {
      if (r == 2) std::filesystem::rename(Path() + ".1", Path() + ".2");
      if (rotation == Rotation::RenameAndCreate) {
        std::filesystem::rename(Path(), Path() + ".1");
        std::ofstream create(Path());
      } else {
        std::filesystem::copy_file(Path(), Path() + ".1");
        std::filesystem::resize_file(Path(), 0);
      }
      append(2);
    }
    Journal journal(Path());
    EXPECT_EQ(journal.Waiting(), static_cast<std::size_t>(board)) << name;
    EXPECT_EQ(journal.WaitingPassed(), passed) << name;
    EXPECT_EQ(journal.SendWaiting(*connection_), static_cast<std::size_t>(board)) << name;
    EXPECT_EQ(Stored(), std::to_string(board)) << name;
    EXPECT_EQ(journal.Waiting(), 0u) << name;
    EXPECT_TRUE(journal.WaitingPassed().empty()) << name;
    append(1);
    EXPECT_EQ(journal.SendWaiting(*connection_), 1u) << name;
  }
}

// logrotate keeping one rotated file ("rotate 1"), twice before the database
// was back: the file the mark names is gone, and what it held past the mark
// with it (said once); the one rotated after it still goes, as the journal.
TEST_P(JournalTest, AJournalRotatedTwiceKeepingOneFileSendsWhatIsLeft) {
  std::string error;
  std::optional<BoardLog> log = BoardLog::Open(Path(), error);
  ASSERT_TRUE(log) << error;
  const auto append = [&](int from, int to) {
    for (int n = from; n <= to; ++n) ASSERT_TRUE(log->Append(Board(n), error)) << error;
  };
  append(1, 3);
  Journal journal(Path());
  ASSERT_EQ(journal.SendWaiting(*connection_), 3u);
  append(4, 4);
  for (int rotation = 0; rotation < 2; ++rotation) {
    std::filesystem::rename(Path(), Path() + ".1");  // over the one before
    { std::ofstream create(Path()); }
    append(5 + 2 * rotation, 6 + 2 * rotation);
  }
  EXPECT_EQ(journal.Waiting(), 4u);
  EXPECT_EQ(journal.SendWaiting(*connection_), 4u);
  EXPECT_EQ(database_->Value("SELECT string_agg(board::text, ' ' ORDER BY board) FROM vireo_records"),
            "1 2 3 5 6 7 8");
  const std::vector<std::string> notes = journal.TakeNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("was written for another journal"), std::string::npos) << notes[0];
  EXPECT_EQ(journal.Waiting(), 0u);
}

// Other files beside the journal whose names begin with its stem (another
// station's journal.jsonl of the same folder: journal-lab.jsonl,
// journal30.jsonl; a copy kept by hand) are no journal rotated away: after a
// rotation, by each of logrotate's names, only the rotated file goes, never
// their records.
TEST_P(JournalTest, AnotherStationsJournalBesideIsNeverSent) {
  const std::string name = GetParam();
  const std::string stem = name.substr(0, name.find('.')), ext = name.substr(name.find('.'));
  for (const std::string& rotated : {name + ".1", stem + ".1" + ext, name + "-20270102",
                                     stem + "-20270102" + ext, stem + "-2027-01-02_10" + ext}) {
    database_->Value("DELETE FROM vireo_records");
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) std::filesystem::remove_all(entry);
    for (int n = 1; n <= 3; ++n) Append(Board(n));
    Journal journal(Path());
    ASSERT_EQ(journal.SendWaiting(*connection_), 3u) << rotated;
    Append(Board(4));  // the database is away from here on
    int other = 5;  // boards 6 to 9, of other stations
    for (const std::string& beside : {stem + "-lab" + ext, stem + "30" + ext, name + ".bak", stem + "-2" + ext}) {
      std::string error;
      std::optional<BoardLog> log = BoardLog::Open(dir_.Path() + "/" + beside, error);
      ASSERT_TRUE(log) << error;
      ASSERT_TRUE(log->Append(Board(++other), error)) << error;
    }
    std::filesystem::rename(Path(), dir_.Path() + "/" + rotated);
    { std::ofstream create(Path()); }
    Append(Board(5));
    EXPECT_EQ(RotatedJournals(Path()), std::vector<std::string>{dir_.Path() + "/" + rotated});
    EXPECT_EQ(journal.Waiting(), 2u) << rotated;
    EXPECT_EQ(journal.SendWaiting(*connection_), 2u) << rotated;
    EXPECT_EQ(database_->Value("SELECT string_agg(board::text, ' ' ORDER BY board) FROM vireo_records"),
              "1 2 3 4 5")
        << rotated;
  }
}

// A run died after its board passed and its record went into the journal,
// before the record reached the database and the number was committed. At
// the port's next start the number is that board's: committed, never voided
// (nor handed out again) because the database has no record of it yet.
// Numbers whose board failed, or that have no record, are voided; a journal
// that cannot be read leaves the number reserved.
TEST_P(JournalTest, ANumberWhosePassedRecordWaitsInTheJournalIsCommitted) {
  const serials::SerialHolder holder{"line3", "COM7", "aaaa0001"};
  const auto reserve = [&](const std::string& recordId) {
    serials::SerialRequest request;
    request.Counter = "device-5";
    request.RecordId = recordId;
    return connection_->Reserve(request, holder).value_or(0);
  };
  const auto record = [&](int n, const std::string& recordId, const char* outcome) {
    BoardRecord r = Board(n);
    r.RecordId = recordId;
    r.Outcome = outcome;
    r.Port = holder.Port;
    r.Serial = std::to_string(n);
    return r;
  };
  const std::string sent = NewRecordId(), waiting = NewRecordId(), failed = NewRecordId(), none = NewRecordId();
  ASSERT_EQ(reserve(sent), 1u);
  ASSERT_EQ(reserve(waiting), 2u);
  ASSERT_EQ(reserve(failed), 3u);
  ASSERT_EQ(reserve(none), 4u);
  Journal journal(Path());
  Append(record(1, sent, "passed"));
  ASSERT_EQ(journal.SendWaiting(*connection_), 1u);
  Append(record(2, waiting, "passed"));  // the database was lost from here on
  Append(record(3, failed, "failed"));
  ASSERT_EQ(journal.Waiting(), 2u);

  DatabaseSerials serials({database_->Connection(), database_->Password()});
  serials.SettleBy([&journal] { return journal.WaitingPassed(); });
  std::vector<std::uint64_t> voided;
  for (const serials::SerialNumber& number : serials.VoidAbandoned(holder)) voided.push_back(number.Value);
  EXPECT_EQ(voided, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(database_->Value(
                "SELECT string_agg(\"value\" || ' ' || state, ', ' ORDER BY \"value\") FROM vireo_serials"),
            "1 committed, 2 committed, 3 voided, 4 voided");
  EXPECT_EQ(reserve(NewRecordId()), 5u);
  EXPECT_EQ(journal.SendWaiting(*connection_), 2u);

  // The journal cannot be read: nothing is settled, the number stays reserved.
  const serials::SerialHolder other{"line3", "COM8", "aaaa0001"};
  serials::SerialRequest request;
  request.Counter = "device-5";
  request.RecordId = NewRecordId();
  ASSERT_EQ(connection_->Reserve(request, other), 6u);
  Journal gone(dir_.Path() + "/gone/" + GetParam());
  serials.SettleBy([&gone] { return gone.WaitingPassed(); });
  EXPECT_THROW(serials.VoidAbandoned(other), serials::SerialStoreError);
  EXPECT_EQ(database_->Value("SELECT state FROM vireo_serials WHERE \"value\" = 6"), "reserved");
}

// A mark that does not fit this journal: one inside a line (an older
// version's bare offset, or this version's with the journal's identity), or
// one from another journal. None of the journal's records is passed over;
// all are sent again, and each is stored once.
TEST_P(JournalTest, AMarkThatDoesNotFitTheJournalPassesOverNoRecord) {
  for (int n = 1; n <= 3; ++n) Append(Board(n));
  std::ifstream in(Path(), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::size_t firstRecordEnd = text.find('\n', GetParam() == std::string("journal.csv") ? text.find('\n') + 1 : 0) + 1;
  const std::string identity = Sha256Hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), firstRecordEnd));

  // Another journal, in another folder, whose mark is past all three.
  test::TempDir other;
  const std::string otherPath = other.Path() + "/" + GetParam();
  {
    std::string error;
    std::optional<BoardLog> log = BoardLog::Open(otherPath, error);
    ASSERT_TRUE(log) << error;
    for (int n = 11; n <= 15; ++n) ASSERT_TRUE(log->Append(Board(n), error)) << error;
  }
  Journal(otherPath).SendWaiting(*connection_);
  std::ifstream markIn(otherPath + ".sent", std::ios::binary);
  const std::string otherMark{std::istreambuf_iterator<char>(markIn), std::istreambuf_iterator<char>()};

  const std::vector<std::pair<std::string, std::string>> marks = {
      {"an older bare offset inside the first record", std::to_string(firstRecordEnd - 7) + "\n"},
      {"this journal's, inside the second record",
       "vireo-journal-mark 2\njournal " + identity + " " + std::to_string(firstRecordEnd + 5) + "\n"},
      {"another journal's", otherMark},
  };
  for (const auto& [name, mark] : marks) {
    database_->Value("DELETE FROM vireo_records");
    std::ofstream(Path() + ".sent", std::ios::binary) << mark;
    Journal journal(Path());
    EXPECT_EQ(journal.Waiting(), 3u) << name;
    EXPECT_EQ(journal.SendWaiting(*connection_), 3u) << name;
    EXPECT_EQ(Stored(), "3") << name;
    EXPECT_EQ(journal.Waiting(), 0u) << name;
  }
  // An older version's bare offset at a line end is taken as it is.
  std::ofstream(Path() + ".sent", std::ios::binary) << firstRecordEnd << "\n";
  EXPECT_EQ(Journal(Path()).Waiting(), 2u);
}

// The mark is put in place whole (a new file renamed over the old one),
// never written into the file that has its name: a mark that is a link to
// another file leaves that file as it was.
TEST_P(JournalTest, TheMarkIsANewFileNeverOneWrittenOver) {
  Append(Board(1));
  const std::string keep = dir_.Path() + "/keep.txt";
  std::ofstream(keep) << "keep me\n";
  std::filesystem::create_hard_link(keep, Path() + ".sent");
  Journal journal(Path());
  EXPECT_EQ(journal.SendWaiting(*connection_), 1u);
  std::ifstream in(keep);
  const std::string kept{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(kept, "keep me\n");
  EXPECT_EQ(journal.Waiting(), 0u);
}

// The database gets each text as the record had it: a CSV journal's guard
// before a text a spreadsheet would run as a formula is the file's only.
TEST_P(JournalTest, TextsReachTheDatabaseAsTheRecordHadThem) {
  BoardRecord record = Board(1);
  record.Operator = "-Ann=1+2";
  record.UsbSerial = "=HYPERLINK(\"x\")";
  record.File = "@fw.bin";
  record.Serial = "'quoted'";
  Append(record);
  Journal journal(Path());
  EXPECT_EQ(journal.SendWaiting(*connection_), 1u);
  EXPECT_EQ(database_->Value("SELECT operator || '|' || usb_serial || '|' || file || '|' || serial FROM vireo_records"),
            "-Ann=1+2|=HYPERLINK(\"x\")|@fw.bin|'quoted'");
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
