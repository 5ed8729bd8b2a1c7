#include "cli/RecordsFromDatabase.h"

#include "cli/SettingsFile.h"
#include "records/DatabaseSettings.h"
#include "records/RecordDatabase.h"

namespace vireo::cli {

std::vector<BoardRecord> RecordsFromDatabase(const std::string& connection, const records::RecordFilter& filter) {
  if (const std::string problem = records::CommandLinePasswordProblem(connection); !problem.empty()) {
    throw records::DatabaseError(records::DatabaseError::Kind::WrongAddress, problem);
  }
  const std::optional<records::DatabaseAddress> address = records::ReadDatabaseAddress(connection, SettingsFileName());
  const auto database = records::RecordDatabase::Connect(*address);
  database->CheckSchema();
  return database->Query(filter);
}

}  // namespace vireo::cli
