#include "cli/RecordsFromDatabase.h"

#include <cstdlib>

#include "records/RecordDatabase.h"

namespace vireo::cli {

std::vector<BoardRecord> RecordsFromDatabase(const std::string& connection, const records::RecordFilter& filter) {
  // TO WIRE: the settings file's [Database] Password= comes before the
  // environment once the settings reader has it.
  const char* password = std::getenv("VIREO_DB_PASSWORD");
  const auto database = records::RecordDatabase::Connect({connection, password != nullptr ? password : ""});
  database->CheckSchema();
  return database->Query(filter);
}

}  // namespace vireo::cli
