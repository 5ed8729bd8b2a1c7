/*
 * Settles which database and password a station uses, and words the refusal of a --db that names a
 * password. Neither function calls the other: reading an address does not check it for one.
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
  // A variable set to nothing counts as unset, so the settings file's password still applies.
  if (const char* password = std::getenv(kDatabasePasswordVariable); password != nullptr && *password != '\0') {
    address.Password = password;
  } else {
    // Looked up even when `given` supplied the connection: the two settings are taken
    // independently.
    address.Password = settings.ReadString("Database", "Password", "");
  }
  return address;
}

std::string CommandLinePasswordProblem(const std::string& given) {
  if (!ConnectionNamesPassword(given)) return {};
  return "--db " + ShownConnection(given) + " names a password, which every user of this computer can read in its "
         "list of processes: take it out, and give the password in the environment's " +
         std::string(kDatabasePasswordVariable) + " or as [Database] Password= of the settings file";
}

}  // namespace vireo::records
