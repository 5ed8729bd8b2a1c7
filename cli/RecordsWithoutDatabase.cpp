// Stands in for RecordsFromDatabase.cpp while records/ has no database
// code to link: --db is refused with its reason. Replace this file with
// RecordsFromDatabase.cpp in cli/CMakeLists.txt once records/RecordDatabase.cpp
// is built into vireo_records.
#include <stdexcept>

#include "cli/RecordsFromDatabase.h"

namespace vireo::cli {

std::vector<BoardRecord> RecordsFromDatabase(const std::string&, const records::RecordFilter&) {
  throw std::runtime_error("this vireo-boot was built without the record database: --db cannot be read");
}

}  // namespace vireo::cli
