// vireo-boot records: the board records of board logs (and of the line's
// database), filtered, as a table, the log's JSON lines or CSV, or a summary
// per station, package and hour.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/RecordsFromDatabase.h"
#include "base/FileNames.h"
#include "records/Journal.h"
#include "cli/Subcommands.h"
#include "records/RecordFile.h"
#include "records/RecordFilter.h"
#include "records/RecordReport.h"

namespace vireo::cli {

namespace {

struct RecordsOptions {
  std::vector<std::string> Files;
  std::string Database;
  std::string Since;
  std::string Until;
  std::string Station;
  std::string Outcome;
  std::string Serial;
  std::string Failure;
  bool Json = false;
  bool Csv = false;
  bool Summary = false;
};

// A file's lines that are not records are said, a few of them: a log of a
// whole year cut by one crash says one line, not its every line.
constexpr std::size_t kSkippedLinesShown = 10;

// What is printed, gathered into blocks: written when a block is full, and
// whenever the input may wait (a FIFO, the database), so that what was read
// is shown before.
class Printed {
 public:
  void Add(std::string_view text) {
    text_ += text;
    if (text_.size() >= kBlock) Write();
  }
  void Write() {
    std::cout.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    std::cout.flush();
    text_.clear();
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::string text_;
};

// A source of records oldest first: a file, the database.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // The next record that passes the filter; false at the end. Throws
  // std::runtime_error.
  virtual bool Next(BoardRecord& record) = 0;
};

// A file's records, said on stderr from the first that is older than the
// one before it (a clock stepped back, logs joined with cat, a CSV edited by
// hand): records are printed as they stand, not sorted (the summary's
// figures do not hang on the order).
class FileSource final : public RecordSource {
 public:
  // `after`: the file read before this one in the same line of sources
  // read one after another (FIFOs), whose last record's time is `lastTime`.
  FileSource(const std::string& file, const records::RecordFilter& filter, const std::function<void()>& beforeWait,
             std::string after = {}, std::string lastTime = {})
      : file_(file), filter_(filter), reader_(records::RecordReader::Open(file)), after_(std::move(after)),
        lastTime_(std::move(lastTime)) {
    reader_->OnSkipped([this](const records::SkippedLine& s) {
      if (++skipped_ > kSkippedLinesShown) return;
      std::cerr << "vireo-boot records: " << records::TerminalText(file_) << ":" << s.Line
                << ": not a record, skipped: " << records::TerminalText(s.Why) << "\n";
    });
    reader_->BeforeWait(beforeWait);
  }

  bool Next(BoardRecord& record) override {
    while (reader_->Next(record)) {
      ++read_;
      CheckOrder(record.Time);
      if (records::Matches(filter_, record)) return true;
    }
    if (skipped_ > kSkippedLinesShown) {
      std::cerr << "vireo-boot records: " << records::TerminalText(file_) << ": " << skipped_ - kSkippedLinesShown
                << " more lines that are not records, skipped\n";
      skipped_ = 0;
    }
    return false;
  }

  const std::string& File() const { return file_; }
  const std::string& LastTime() const { return lastTime_; }

 private:
  void CheckOrder(const std::string& time) {
    if (!outOfOrderSaid_ && !lastTime_.empty() && time < lastTime_) {
      outOfOrderSaid_ = true;
      std::cerr << "vireo-boot records: " << records::TerminalText(file_);
      if (read_ == 1 && !after_.empty()) {
        std::cerr << ": read after " << records::TerminalText(after_)
                  << " had ended (neither is a file on a disk), its records older than those: printed as they stand\n";
      } else {
        std::cerr << ": records not in time order from record " << read_ << ": printed as they stand\n";
      }
    }
    if (time > lastTime_) lastTime_ = time;
  }

  std::string file_;
  records::RecordFilter filter_;
  std::unique_ptr<records::RecordReader> reader_;
  std::string after_;
  std::string lastTime_;
  std::size_t skipped_ = 0;
  std::size_t read_ = 0;
  bool outOfOrderSaid_ = false;
};

// Files that are not on a disk (FIFOs, pipes, terminals), read one after
// another in the order given, each opened once the one before has ended:
// their writers may feed them one after another (a FIFO's writer waits
// until its reader reads), and a FIFO opened or read ahead of its turn
// would wait for ever.
class SourcesInTurn final : public RecordSource {
 public:
  SourcesInTurn(std::vector<std::string> files, const records::RecordFilter& filter,
                const std::function<void()>& beforeWait)
      : files_(std::move(files)), filter_(filter), beforeWait_(beforeWait) {}

  bool Next(BoardRecord& record) override {
    while (true) {
      if (!current_) {
        if (next_ == files_.size()) return false;
        current_ = previous_ ? std::make_unique<FileSource>(files_[next_], filter_, beforeWait_, previous_->File(),
                                                            previous_->LastTime())
                             : std::make_unique<FileSource>(files_[next_], filter_, beforeWait_);
        ++next_;
        previous_.reset();
      }
      if (current_->Next(record)) return true;
      previous_ = std::move(current_);
    }
  }

 private:
  std::vector<std::string> files_;
  records::RecordFilter filter_;
  std::function<void()> beforeWait_;
  std::size_t next_ = 0;
  std::unique_ptr<FileSource> current_;
  std::unique_ptr<FileSource> previous_;
};

// Whether `file` is there and not a file on a disk (a FIFO, a pipe, a
// device): known without opening it, which would wait for a FIFO's writer.
bool ReadInTurn(const std::string& file) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(SystemPath(file), error);
  return !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
         !std::filesystem::is_directory(status);
}

class DatabaseSource final : public RecordSource {
 public:
  DatabaseSource(std::unique_ptr<DatabaseRecords> records, std::function<void()> beforeWait)
      : records_(std::move(records)), beforeWait_(std::move(beforeWait)) {}

  bool Next(BoardRecord& record) override {
    while (next_ == batch_.size()) {
      if (done_) return false;
      beforeWait_();
      batch_.clear();
      next_ = 0;
      done_ = !records_->NextBatch(batch_);
    }
    record = std::move(batch_[next_++]);
    return true;
  }

 private:
  std::unique_ptr<DatabaseRecords> records_;
  std::function<void()> beforeWait_;
  std::vector<BoardRecord> batch_;
  std::size_t next_ = 0;
  bool done_ = false;
};

// The records of all sources as one line, oldest first: each source is in
// time order (a log is written so, the database is asked so), and the
// oldest of their next records comes next; of two at one time, the one of
// the source given first. A source not in time order is printed as it
// stands (FileSource says so).
class MergedRecords {
 public:
  explicit MergedRecords(std::vector<std::unique_ptr<RecordSource>> sources) : sources_(std::move(sources)) {}

  bool Next(BoardRecord& record) {
    if (!started_) {
      started_ = true;
      heads_.resize(sources_.size());
      for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (!sources_[i]->Next(heads_[i].Record)) heads_[i].Done = true;
      }
    }
    std::size_t oldest = heads_.size();
    for (std::size_t i = 0; i < heads_.size(); ++i) {
      if (heads_[i].Done) continue;
      if (oldest == heads_.size() || heads_[i].Record.Time < heads_[oldest].Record.Time) oldest = i;
    }
    if (oldest == heads_.size()) return false;
    record = std::move(heads_[oldest].Record);
    if (!sources_[oldest]->Next(heads_[oldest].Record)) heads_[oldest].Done = true;
    return true;
  }

 private:
  struct Head {
    BoardRecord Record;
    bool Done = false;
  };
  std::vector<std::unique_ptr<RecordSource>> sources_;
  std::vector<Head> heads_;
  bool started_ = false;
};

// --since and --until as record times; false, said on stderr, when one is
// not a time.
bool RecordTimeBound(const char* option, const std::string& text, std::string& bound) {
  // An option that was not given leaves `bound` as the filter had it, and counts as success.
  if (text.empty()) return true;
  const std::optional<std::string> time = records::RecordTimeOf(text);
  if (!time) {
    std::cerr << "vireo-boot records: " << option << " takes a time in UTC, such as 2026-12-16, 2026-12-16T12:03 "
              << "or 2026-12-16T12:03:04.517Z, not \"" << records::TerminalText(text) << "\"\n";
    return false;
  }
  bound = *time;
  return true;
}

int ShowRecords(const RecordsOptions& options) {
  records::RecordFilter filter;
  if (!RecordTimeBound("--since", options.Since, filter.Since) ||
      !RecordTimeBound("--until", options.Until, filter.Until)) {
    return kExitUsage;
  }
  filter.Station = options.Station;
  filter.Outcome = options.Outcome;
  filter.Serial = options.Serial;
  filter.Failure = options.Failure;

  // With neither files nor a database: this station's own journal.
  std::vector<std::string> files = options.Files;
  if (files.empty() && options.Database.empty()) {
    const std::string journal = records::DefaultJournalPath();
    std::error_code missing;
    if (journal.empty() || !std::filesystem::exists(SystemPath(journal), missing)) {
      std::cerr << "vireo-boot records: give the record files to read (FILE...) or --db CONNECTION"
                << (journal.empty() ? std::string() : "; this station has no journal (" + journal + ") yet")
                << "\n";
      return kExitUsage;
    }
    files.push_back(journal);
  }

  // Every source is opened before anything is printed: a file that cannot
  // be opened, a database that cannot be reached, ends the command with
  // nothing on stdout. Then records are printed as they are read. Files not
  // on a disk (FIFOs) are read one after another, as one source among the
  // others, each opened in its turn.
  Printed printed;
  records::RecordTablePrinter table;
  const bool tableShown = !options.Summary && !options.Json && !options.Csv;
  const std::function<void()> beforeWait = [&] {
    if (tableShown) printed.Add(table.Release());
    printed.Write();
  };
  try {
    // The database's own summary, when it is the only source.
    if (options.Summary && files.empty()) {
      const records::RecordSummary summary = SummaryFromDatabase(options.Database, filter);
      if (options.Json) {
        std::cout << records::SummaryJson(summary) << std::flush;
      } else if (summary.Stations.empty()) {
        std::cerr << "No records match.\n";
      } else {
        std::cout << records::SummaryTable(summary) << std::flush;
      }
      return kExitOk;
    }
    std::vector<std::unique_ptr<RecordSource>> sources;
    std::vector<std::string> inTurn;
    for (const std::string& file : files) {
      if (ReadInTurn(file)) {
        if (inTurn.empty()) sources.emplace_back();  // their place: the first one's
        inTurn.push_back(file);
      } else {
        sources.push_back(std::make_unique<FileSource>(file, filter, beforeWait));
      }
    }
    if (!inTurn.empty()) {
      *std::find(sources.begin(), sources.end(), nullptr) =
          std::make_unique<SourcesInTurn>(std::move(inTurn), filter, beforeWait);
    }
    if (!options.Database.empty()) {
      sources.push_back(std::make_unique<DatabaseSource>(DatabaseRecordsOf(options.Database, filter), beforeWait));
    }
    MergedRecords merged(std::move(sources));
    records::RecordSummariser summariser;
    std::size_t shown = 0;
    if (options.Csv) printed.Add(BoardRecordCsvHeader());
    BoardRecord record;
    while (merged.Next(record)) {
      ++shown;
      if (options.Summary) {
        summariser.Add(record);
      } else if (options.Json) {
        printed.Add(BoardRecordJsonLine(record));
      } else if (options.Csv) {
        printed.Add(BoardRecordCsvLine(record));
      } else {
        printed.Add(table.Add(record));
      }
    }
    if (tableShown) printed.Add(table.Finish());
    printed.Write();
    if (options.Summary) {
      const records::RecordSummary summary = summariser.Finish();
      if (options.Json) {
        std::cout << records::SummaryJson(summary) << std::flush;
      } else if (shown > 0) {
        std::cout << records::SummaryTable(summary) << std::flush;
      }
    }
    if (shown == 0 && !options.Json && !options.Csv) std::cerr << "No records match.\n";
  } catch (const std::exception& e) {
    printed.Write();
    std::cerr << "vireo-boot records: " << records::TerminalText(e.what()) << "\n";
    return kExitFileError;
  }
  return kExitOk;
}

}  // namespace

void AddRecordsCommand(CLI::App& app, CommandAction& action) {
  auto options = std::make_shared<RecordsOptions>();
  CLI::App* command = app.add_subcommand(
      "records",
      "Show the board records of board logs (--log files: JSON lines, or CSV when the name ends in "
      ".csv) and of the line's database, oldest first, filtered: a table, the board log's JSON lines "
      "(--json) or CSV (--csv), or a summary per station, package and hour (--summary). Lines that "
      "are not records (a line cut off by a crash) are skipped and said on stderr. Exit 0 (also "
      "when no record matches), 2 for a wrong command line, 3 when a file or the database cannot be "
      "read.");
  command->add_option("FILE", options->Files, "Board log files to read (JSON lines, or CSV: *.csv)");
  command->add_option("--db", options->Database,
                      "Read the line's database too: an ODBC connection string or DSN=NAME (the password from "
                      "VIREO_DB_PASSWORD, else [Database] Password= of the settings file)");
  command->add_option("--since", options->Since,
                      "Records from this time on, UTC: 2026-12-16, 2026-12-16T12:03, 2026-12-16 12:03:04 or a "
                      "record's own time");
  command->add_option("--until", options->Until, "Records before this time, UTC, written as for --since");
  command->add_option("--station", options->Station, "Records of this station (its host name) only");
  command->add_option("--outcome", options->Outcome, "Records of boards that ended so only")
      ->check(CLI::IsMember({"passed", "failed", "interrupted"}));
  command->add_option("--serial", options->Serial, "The record of the board that got this serial number, as written");
  command->add_option("--failure", options->Failure, "Records of boards that failed for this cause only")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kFailureKinds), std::end(kFailureKinds))));
  CLI::Option* json = command->add_flag(
      "--json",
      options->Json,
      "Write the records as the board log's JSON lines (with --summary: the summary as one JSON object), then "
      "the end object of every --json run");
  CLI::Option* csv = command->add_flag("--csv", options->Csv, "Write the records as the board log's CSV, header first");
  CLI::Option* summary = command->add_flag(
      "--summary", options->Summary,
      "Per station, package and hour: boards, passed, failed, interrupted, yield, boards per hour and the median "
      "seconds of passed boards");
  json->excludes(csv);
  csv->excludes(summary);
  command->callback([&action, options] { action = [options] { return ShowRecords(*options); }; });
}

}  // namespace vireo::cli
