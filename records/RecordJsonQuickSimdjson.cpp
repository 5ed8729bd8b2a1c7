// The quick reader of a record's JSON line, with simdjson's On-Demand
// reader: each value is read where it stands, straight into the record's
// field. Whatever it is not sure of goes to the careful reader.
#include <climits>
#include <cmath>
#include <cstdint>

#include <simdjson.h>

#include "records/RecordFileFields.h"
#include "records/RecordJsonQuick.h"

namespace vireo::records {

namespace {

namespace od = simdjson::ondemand;
using fields::FileFieldKind;
using fields::FileRecordField;
using fields::kFileRecordFields;

static_assert(simdjson::SIMDJSON_PADDING <= kQuickJsonPadding, "a reader's block keeps simdjson's padding");

constexpr std::size_t kFieldCount = std::size(kFileRecordFields);
constexpr std::size_t kFailureBit = kFieldCount;  // the "failure" object's
constexpr std::size_t kNoField = kFieldCount + 1;  // a key this program does not read
static_assert(kNoField < 64, "a field's bit in one word");

// Whether `value` (and all inside it) is well-formed JSON: a value of a
// field this program does not read is read all the same, so that a line
// the careful reader would call "not JSON" is never taken.
bool WellFormed(od::value value) {
  od::json_type type;
  if (value.type().get(type)) return false;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (value.get_object().get(object)) return false;
      for (auto member : object) {
        od::field field;
        std::string_view key;
        if (std::move(member).get(field) || field.unescaped_key().get(key) || !WellFormed(field.value())) return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array array;
      if (value.get_array().get(array)) return false;
      for (auto element : array) {
        od::value inner;
        if (std::move(element).get(inner) || !WellFormed(inner)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view text;
      return !value.get_string().get(text);
    }
    case od::json_type::number: {
      double number = 0;
      return !value.get_double().get(number);
    }
    case od::json_type::boolean: {
      bool flag = false;
      return !value.get_bool().get(flag);
    }
    case od::json_type::null: {
      bool null = false;
      return !value.is_null().get(null) && null;
    }
  }
  return false;
}

bool IntOf(od::value value, int& into) {
  std::int64_t number = 0;
  if (value.get_int64().get(number) || number < INT_MIN || number > INT_MAX) return false;
  into = static_cast<int>(number);
  return true;
}

bool TextOf(od::value value, std::string& into) {
  std::string_view text;
  if (value.get_string().get(text)) return false;
  into.assign(text);
  return true;
}

// The "failure" object: kind, region, page, attempts, line; no key twice.
bool FailureOf(od::value value, BoardFailure& failure) {
  od::object object;
  if (value.get_object().get(object)) return false;
  unsigned seen = 0;
  for (auto member : object) {
    od::field field;
    std::string_view key;
    if (std::move(member).get(field) || field.unescaped_key().get(key)) return false;
    od::value inner = field.value();
    const unsigned bit = key == "kind" ? 1 : key == "region" ? 2 : key == "line" ? 4 : key == "page" ? 8
                         : key == "attempts"                  ? 16
                                                              : 0;
    if (bit == 0) {
      if (!WellFormed(inner)) return false;
      continue;
    }
    if ((seen & bit) != 0) return false;
    seen |= bit;
    bool null = false;
    if (inner.is_null().get(null)) return false;
    if (null) continue;
    if (bit == 1 && !TextOf(inner, failure.Kind)) return false;
    if (bit == 2 && !TextOf(inner, failure.Region)) return false;
    if (bit == 4 && !TextOf(inner, failure.Line)) return false;
    if (bit == 8) {
      int page = 0;
      if (!IntOf(inner, page)) return false;
      failure.Page = page;
    }
    if (bit == 16) {
      od::array array;
      if (inner.get_array().get(array)) return false;
      for (auto element : array) {
        od::value attempt;
        if (std::move(element).get(attempt) || !TextOf(attempt, failure.Attempts.emplace_back())) return false;
      }
    }
  }
  return true;
}

// The field named `key`: the log writes them in the table's order, so the
// one after the last is tried first.
std::size_t FieldOf(std::string_view key, std::size_t next) {
  if (next < kFieldCount && kFileRecordFields[next].Name == key) return next;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFileRecordFields[i].Name == key && kFileRecordFields[i].Kind != FileFieldKind::Failure) return i;
  }
  return kNoField;
}

bool SetField(const FileRecordField& field, od::value value, BoardRecord& record) {
  switch (field.Kind) {
    case FileFieldKind::Text:
      return TextOf(value, record.*field.Text);
    case FileFieldKind::Int:
      return IntOf(value, record.*field.Int);
    case FileFieldKind::OptionalInt: {
      int number = 0;
      if (!IntOf(value, number)) return false;
      record.*field.OptionalInt = number;
      return true;
    }
    case FileFieldKind::Double:
    case FileFieldKind::OptionalDouble: {
      double number = 0;
      if (value.get_double().get(number) || !std::isfinite(number)) return false;
      if (field.Kind == FileFieldKind::Double) record.*field.Double = number;
      else record.*field.OptionalDouble = number;
      return true;
    }
    case FileFieldKind::Failure:
      return false;
  }
  return false;
}

}  // namespace

bool QuickRecordOfJsonLine(std::string_view line, std::size_t readable, BoardRecord& record) {
  if (readable < line.size() + simdjson::SIMDJSON_PADDING) return false;
  if (!simdjson::validate_utf8(line.data(), line.size())) return false;
  thread_local od::parser parser;
  od::document document;
  if (parser.iterate(line.data(), line.size(), readable).get(document)) return false;
  od::object object;
  if (document.get_object().get(object)) return false;
  std::uint64_t seen = 0;
  bool hasTime = false;
  bool hasOutcome = false;
  std::size_t next = 0;
  for (auto member : object) {
    od::field field;
    std::string_view key;
    if (std::move(member).get(field) || field.unescaped_key().get(key)) return false;
    od::value value = field.value();
    if (key == "event") return false;  // a --json event: the careful reader passes it over
    const bool failure = key == "failure";
    const std::size_t index = failure ? kFailureBit : FieldOf(key, next);
    if (index == kNoField) {
      if (!WellFormed(value)) return false;
      continue;
    }
    if ((seen >> index & 1) != 0) return false;
    seen |= std::uint64_t{1} << index;
    next = index + 1;
    bool null = false;
    if (value.is_null().get(null)) return false;
    if (null) continue;  // an empty text, a missing number
    if (failure) {
      if (!FailureOf(value, record.Failure)) return false;
      continue;
    }
    if (!SetField(kFileRecordFields[index], value, record)) return false;
    hasTime = hasTime || kFileRecordFields[index].Name == "time";
    hasOutcome = hasOutcome || kFileRecordFields[index].Name == "outcome";
  }
  // Nothing after the object: its end is the document's.
  if (!document.current_location().error()) return false;
  return hasTime && hasOutcome;
}

}  // namespace vireo::records
