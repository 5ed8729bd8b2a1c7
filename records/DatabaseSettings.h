#pragma once

// The line's database as a station is told of it: --db, else the settings
// file's [Database] Connection=. Its password is never on the command line:
// the environment's VIREO_DB_PASSWORD, else [Database] Password= of the
// settings file (readable by the station's user only, like any file that
// holds a password); none when neither gives one (a DSN or a server that
// needs none).

#include <optional>
#include <string>

#include "records/RecordDatabase.h"

namespace vireo::records {

// The environment variable that holds the database's password.
inline constexpr const char* kDatabasePasswordVariable = "VIREO_DB_PASSWORD";

// The address of `given` (--db), else of the settings file; none when
// neither names a database.
std::optional<DatabaseAddress> ReadDatabaseAddress(const std::string& given, const std::string& settingsFileName);

// Why `given` (--db) is refused: it names a password (PWD=, Password=),
// which every user of the computer can read in its process list; empty when
// it names none.
std::string CommandLinePasswordProblem(const std::string& given);

}  // namespace vireo::records
