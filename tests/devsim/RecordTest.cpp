/*
 * Tests the simulator's record in its text form, in memory and on disk. SampleRecord builds one
 * record that most tests share: it is formatted and parsed back, searched for exact lines, queried
 * through its helpers, and written to a file and read again. A table of broken texts covers the
 * reader's refusals. Changing the sample therefore means checking the expected lines and counts in
 * the tests that use it.
 */
#include "devsim/Record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <ostream>
#include <string>
#include <system_error>

#include "tests/devsim/DevsimTestBytes.h"

namespace vireo::devsim {
namespace {

using testing::Hex;

// A record with every kind of entry and every optional field.
Record SampleRecord() {
  Record record;
  RecordedRequest version;
  // The last byte of this frame is the sum of the bytes after FF: 45 here, and 45 + 05 = 4A in the
  // answer.
  version.Frame = Hex("FF 45 00 00 00 00 45");
  version.Code = 0x45;
  version.Speed = 9600;
  version.Attempt = 1;
  version.Result = Outcome::Version;
  version.Answer = Hex("FF 45 05 00 00 00 4A");
  record.Requests.push_back(version);

  // The frame agrees with its data: the bytes 01 to 08 add up to 24 hex, and 40 + 24 gives the
  // check byte 64. This is the one request with a fault set.
  RecordedRequest page;
  page.Frame = Hex("FF 40 00 00 00 24 64");
  page.Code = 0x40;
  page.Speed = 115200;
  page.IsPageWrite = true;
  page.Page = 0;
  page.Attempt = 2;
  page.Data = Hex("01 02 03 04 05 06 07 08");
  page.Result = Outcome::Resent;
  page.Fault = "late:3500";
  page.Answer = Hex("FF 41 00 00 00 00 41");
  record.Requests.push_back(page);

  // The same frame with its start byte damaged. It is not marked as a page write, and its eight
  // discarded bytes are only counted, not kept as Data.
  RecordedRequest damaged;
  damaged.Frame = Hex("00 40 00 00 00 24 64");
  damaged.Code = 0x40;
  damaged.Speed = 115200;
  damaged.Result = Outcome::BadFrame;
  damaged.Discarded = 8;
  record.Requests.push_back(damaged);

  // A single byte arrived, too little to hold a code, so Code keeps its default and must still
  // survive the round trip.
  RecordedRequest partial;
  partial.Frame = Hex("FF");
  partial.Speed = 115200;
  partial.Result = Outcome::Incomplete;
  record.Requests.push_back(partial);

  RecordedRequest empty;  // a page-write frame whose page never came
  empty.Frame = Hex("FF 80 00 01 00 00 81");
  empty.Code = 0x80;
  // With Data empty, the text has to keep this flag and the page number by some means other than
  // the data bytes.
  empty.IsPageWrite = true;
  empty.Page = 1;
  empty.Attempt = 1;
  empty.Result = Outcome::Incomplete;
  record.Requests.push_back(empty);

  // The fields are code, first page, page size, page count and bytes, and the bytes must fill size
  // times count: 8 x 1 = 8 and 2 x 2 = 4. Both runs use code 40, so their order decides what
  // LastRegion returns.
  record.Regions.push_back({0x40, 0, 8, 1, Hex("01 02 03 04 05 06 07 08")});
  record.Regions.push_back({0x40, 1582, 2, 2, Hex("AA BB CC DD")});
  return record;
}

TEST(Record, TextRoundTripKeepsEveryField) {
  const Record record = SampleRecord();
  const std::string text = FormatRecord(record);
  EXPECT_EQ(ParseRecord(text), record);
}

TEST(Record, LinesAreWhatScriptsGrepFor) {
  const std::string text = FormatRecord(SampleRecord());
  EXPECT_EQ(text.substr(0, text.find('\n')), "vireo-devsim-record 1");
  // The newlines at both ends pin the whole line, so an added, dropped or reordered key fails here
  // even if the round trip still works.
  EXPECT_NE(text.find("\nrequest code=45 frame=FF450000000045 speed=9600 attempt=1 result=version "
                      "answer=FF45050000004A\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nrequest code=40 frame=FF400000002464 speed=115200 page=0 attempt=2 data=0102030405060708 "
                      "result=resent fault=late:3500 answer=FF410000000041\n"),
            std::string::npos)
      << text;
  // An empty answer is written as a dash, so the key keeps a value.
  EXPECT_NE(text.find(" result=bad-frame discarded=8 answer=-\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nregion code=40 first=1582 pagesize=2 pages=2 data=AABBCCDD\n"), std::string::npos) << text;
}

TEST(Record, HelpersFindTheLatestRunAndCountOutcomes) {
  const Record record = SampleRecord();
  ASSERT_NE(record.LastRegion(0x40), nullptr);
  EXPECT_EQ(record.LastRegion(0x40)->FirstPage, 1582);
  EXPECT_EQ(record.LastRegion(0x90), nullptr);
  EXPECT_EQ(record.Count(Outcome::Incomplete), 2u);
  EXPECT_EQ(record.Count(Outcome::Restart), 0u);
}

TEST(Record, ReaderSkipsUnknownKeysAndBlankLines) {
  // The first line ends in CR LF and the others in LF, so the reader must also drop the CR before
  // it compares the header.
  const Record record = ParseRecord(
      "vireo-devsim-record 1\r\n\nrequest code=44 frame=FF440000000044 speed=115200 result=restart answer=- at=12\n");
  ASSERT_EQ(record.Requests.size(), 1u);
  EXPECT_EQ(record.Requests[0].Result, Outcome::Restart);
}

struct Malformed {
  const char* Name;
  const char* Text;
  const char* Message;
};

// Prints the name because Text holds line breaks that would split the failure output.
void PrintTo(const Malformed& c, std::ostream* os) { *os << c.Name; }

const Malformed kMalformed[] = {
    {"Empty", "", "record is empty"},
    {"NotARecord", "hello\n", "not a devsim record"},
    {"UnknownEntry", "vireo-devsim-record 1\nanswer code=41\n", "record line 2: unknown entry \"answer\""},
    {"NotKeyValue", "vireo-devsim-record 1\nrequest code=45 oops\n", "record line 2: field \"oops\""},
    {"MissingResult", "vireo-devsim-record 1\nrequest code=45 frame=FF speed=1 answer=-\n", "missing result="},
    {"UnknownResult", "vireo-devsim-record 1\nrequest code=45 frame=FF speed=1 result=maybe answer=-\n",
     "unknown result=maybe"},
    {"OddHex", "vireo-devsim-record 1\nrequest code=45 frame=FFF speed=1 result=version answer=-\n", "odd number"},
    {"BadHex", "vireo-devsim-record 1\nrequest code=45 frame=GG speed=1 result=version answer=-\n", "not hex"},
    {"LongFrame", "vireo-devsim-record 1\nrequest code=45 frame=FF450000000045FF speed=1 result=version answer=-\n",
     "more than 7"},
    {"BadSpeed", "vireo-devsim-record 1\nrequest code=45 frame=FF speed=fast result=version answer=-\n",
     "speed=fast"},
    {"PageTooBig", "vireo-devsim-record 1\nrequest code=40 frame=FF speed=1 page=70000 data=- result=accepted answer=-\n",
     "page=70000"},
    {"RegionSizeMismatch", "vireo-devsim-record 1\nregion code=40 first=0 pagesize=4 pages=2 data=0102\n",
     "record line 2: data= does not hold"},
};

class MalformedRecord : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedRecord, IsRefusedWithTheLine) {
  const Malformed& c = GetParam();
  try {
    ParseRecord(c.Text);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    // A std::invalid_argument leaking from a number conversion is not a std::runtime_error, so it
    // would miss this handler and fail the test.
    EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Record, MalformedRecord, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.Name); });

class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the directories apart when test processes run in
    // parallel.
    dir_ = std::filesystem::temp_directory_path() /
           ("devsim-record-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(RecordFile, WritesWholeFilesAndLeavesNoTemporaryBehind) {
  const std::string path = (dir_ / "rec.txt").string();
  { std::ofstream(path) << "an older record"; }
  WriteRecordFile(path, SampleRecord());
  EXPECT_EQ(ReadRecordFile(path), SampleRecord());
  // Only rec.txt may remain; a temporary file left beside it would make the count 2.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(RecordFile, FailuresNameThePath) {
  const std::string missing = (dir_ / "no-such-dir" / "rec.txt").string();
  try {
    WriteRecordFile(missing, SampleRecord());
    FAIL() << "wrote into a missing directory";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-dir"), std::string::npos) << e.what();
  }
  // std::system_error sets an unreadable file apart from the plain std::runtime_error expected for
  // malformed text.
  EXPECT_THROW(ReadRecordFile(missing), std::system_error);
}

}  // namespace
}  // namespace vireo::devsim
