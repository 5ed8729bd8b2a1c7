#pragma once

// Which board records `vireo-boot records` shows: the same filter on a
// record file and on the database.

#include <optional>
#include <string>

#include "base/BoardLog.h"

namespace vireo::records {

struct RecordFilter {
  // Times as records hold them (ISO 8601 UTC, "2026-12-16T12:03:04.517Z");
  // a record is kept when Since <= time < Until. Empty: no bound.
  std::string Since;
  std::string Until;
  std::string Station;  // exact; empty: any
  std::string Outcome;  // "passed", "failed", "interrupted"; empty: any
  std::string Serial;   // the serial as written (its text form); empty: any
  std::string Failure;  // the failure's kind ("page_attempts", ...); empty: any
};

// Whether `record` passes `filter`.
bool Matches(const RecordFilter& filter, const BoardRecord& record);

// A time given on the command line made a record's time: a full one as
// records hold it, or "2026-12-16", "2026-12-16T12:03", "2026-12-16 12:03:04"
// (UTC). None when it is not a time.
std::optional<std::string> RecordTimeOf(const std::string& text);

}  // namespace vireo::records
