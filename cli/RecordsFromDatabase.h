#pragma once

// The records of the line's database for `vireo-boot records --db`: apart
// from the command, so that the command builds and runs on record files
// where the database's code is not built in.

#include <string>
#include <vector>

#include "base/BoardLog.h"
#include "records/RecordFilter.h"

namespace vireo::cli {

// The records of the database at `connection` (an ODBC connection string or
// "DSN=NAME") that pass `filter`, oldest first. The password comes from the
// environment's VIREO_DB_PASSWORD, else [Database] Password= of the settings
// file, never from the command line. Throws
// std::runtime_error (records::DatabaseError) saying why, without the
// password.
std::vector<BoardRecord> RecordsFromDatabase(const std::string& connection, const records::RecordFilter& filter);

}  // namespace vireo::cli
