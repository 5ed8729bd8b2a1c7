// vireo-boot records: the board records of board logs (and of the line's
// database), filtered, as a table, the log's JSON lines or CSV, or a summary
// per station, package and hour.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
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

void SaySkippedLines(const std::string& file, const records::RecordFileContent& content) {
  const std::size_t shown = std::min(content.Skipped.size(), kSkippedLinesShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const records::SkippedLine& s = content.Skipped[i];
    std::cerr << "vireo-boot records: " << records::TerminalText(file) << ":" << s.Line
              << ": not a record, skipped: " << records::TerminalText(s.Why) << "\n";
  }
  if (content.Skipped.size() > shown) {
    std::cerr << "vireo-boot records: " << records::TerminalText(file) << ": " << content.Skipped.size() - shown
              << " more lines that are not records, skipped\n";
  }
}

// --since and --until as record times; false, said on stderr, when one is
// not a time.
bool RecordTimeBound(const char* option, const std::string& text, std::string& bound) {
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

  // Every source is read before anything is printed: a file that cannot be
  // read ends the command with nothing on stdout.
  std::vector<BoardRecord> shown;
  for (const std::string& file : files) {
    records::RecordFileContent content;
    try {
      content = records::ReadRecordFile(file);
    } catch (const std::exception& e) {
      std::cerr << "vireo-boot records: " << records::TerminalText(e.what()) << "\n";
      return kExitFileError;
    }
    SaySkippedLines(file, content);
    for (BoardRecord& record : content.Records) {
      if (records::Matches(filter, record)) shown.push_back(std::move(record));
    }
  }
  if (!options.Database.empty()) {
    try {
      std::vector<BoardRecord> stored = RecordsFromDatabase(options.Database, filter);
      std::move(stored.begin(), stored.end(), std::back_inserter(shown));
    } catch (const std::exception& e) {
      std::cerr << "vireo-boot records: " << records::TerminalText(e.what()) << "\n";
      return kExitFileError;
    }
  }
  // Several files (a log a computer) read as one line: oldest first.
  std::stable_sort(shown.begin(), shown.end(),
                   [](const BoardRecord& a, const BoardRecord& b) { return a.Time < b.Time; });

  if (options.Summary) {
    const records::RecordSummary summary = records::SummariseRecords(shown);
    if (options.Json) {
      std::cout << records::SummaryJson(summary) << std::flush;
    } else if (shown.empty()) {
      std::cerr << "No records match.\n";
    } else {
      std::cout << records::SummaryTable(summary) << std::flush;
    }
  } else if (options.Json) {
    std::cout << records::RecordJsonLines(shown) << std::flush;
  } else if (options.Csv) {
    std::cout << records::RecordCsv(shown) << std::flush;
  } else if (shown.empty()) {
    std::cerr << "No records match.\n";
  } else {
    std::cout << records::RecordTable(shown) << std::flush;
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
