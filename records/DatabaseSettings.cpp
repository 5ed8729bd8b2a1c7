/*
 * Picks the database address from the caller's text or an INI file and adds a password from the
 * environment or that same file.
 */
#include "records/DatabaseSettings.h"

#include <cstdlib>

#include "settings/IniFile.h"

namespace vireo::records {

std::optional<DatabaseAddress> ReadDatabaseAddress(const std::string& given, const std::string& settingsFileName) {
  const TIniFile settings(settingsFileName);
  DatabaseAddress address;
  address.Connection = given.empty() ? settings.ReadString("Database", "Connection", "") : given;
  if (address.Connection.empty()) return std::nullopt;
  // A variable that is set but empty counts as unset, so the file's password still applies.
  if (const char* password = std::getenv(kDatabasePasswordVariable); password != nullptr && *password != '\0') {
    address.Password = password;
  } else {
    address.Password = settings.ReadString("Database", "Password", "");
  }
  return address;
}

}  // namespace vireo::records
