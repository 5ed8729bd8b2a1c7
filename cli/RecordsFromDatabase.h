#pragma once

// The records of the line's database for `vireo-boot records --db`: apart
// from the command, so that the command builds and runs on record files
// where the database's code is not built in.

#include <memory>
#include <string>
#include <vector>

#include "base/BoardLog.h"
#include "records/RecordFilter.h"
#include "records/RecordReport.h"

namespace vireo::cli {

// The records of the database that pass a filter, oldest first, a batch at
// a time: no more than one batch is held.
class DatabaseRecords {
 public:
  virtual ~DatabaseRecords() = default;
  // Appends the next batch to `batch`; false when there was none left.
  // Throws std::runtime_error (records::DatabaseError).
  virtual bool NextBatch(std::vector<BoardRecord>& batch) = 0;
};

// The records of the database at `connection` (an ODBC connection string or
// "DSN=NAME") that pass `filter`. The password comes from the environment's
// VIREO_DB_PASSWORD, else [Database] Password= of the settings file, never
// from the command line. Connects and checks the schema before it returns.
// Throws std::runtime_error (records::DatabaseError) saying why, without
// the password.
std::unique_ptr<DatabaseRecords> DatabaseRecordsOf(const std::string& connection, const records::RecordFilter& filter);

// The summary of those records, as the database works it out (GROUP BY):
// the same figures as records::SummariseRecords of them. Throws as above.
records::RecordSummary SummaryFromDatabase(const std::string& connection, const records::RecordFilter& filter);

}  // namespace vireo::cli
