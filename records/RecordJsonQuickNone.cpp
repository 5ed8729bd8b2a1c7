// Builds without simdjson (the Windows build: Debian's MinGW has none):
// every line goes to the careful reader.
#include "records/RecordJsonQuick.h"

namespace vireo::records {

bool QuickRecordOfJsonLine(std::string_view, std::size_t, BoardRecord&) { return false; }

}  // namespace vireo::records
