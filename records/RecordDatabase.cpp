#include "records/RecordDatabase.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "base/BoardLog.h"
#include "base/TextEncoding.h"
#include "records/Odbc.h"

// The SQL below is the common ground of PostgreSQL and SQL Server: VARCHAR,
// INTEGER, BIGINT, DOUBLE PRECISION, plain INSERT/UPDATE/SELECT, DDL inside a
// transaction. No upsert, no RETURNING, no sequences: a row that is already
// there shows as a unique violation (SQLSTATE class 23), and the counters
// are rows locked by an UPDATE. The records' column names are always in
// double quotes, and "time" and "value" elsewhere: SQL Server reserves
// "file" and "exit", and quoted lower-case names are the same names to
// PostgreSQL.
// SQL Server keeps VARCHAR in its database's code page: UTF-8 text needs a
// database with a UTF-8 collation (SQL Server 2019 and later).
// Version 3 (the line view) parts with the common ground in two places only,
// chosen by the server's name (Dialect): a time of the database's own clock
// is TIMESTAMP(3) in PostgreSQL and DATETIME2(3) in SQL Server (whose
// TIMESTAMP is a row version), and now in UTC is CURRENT_TIMESTAMP AT TIME
// ZONE 'UTC' there and SYSUTCDATETIME() here. The rest is common to both:
// SUBSTRING(text, start, length), SELECT without FROM, CAST(? AS type),
// VARCHAR(8000) (SQL Server's longest short of VARCHAR(MAX)); the reports'
// upsert is an UPDATE and, when it touched no row, an INSERT (only the run
// itself writes its row). Only PostgreSQL is tested.

namespace vireo::records {

namespace {

using odbc::Statement;

// How long a connection waits for the server before it gives up.
constexpr int kLoginTimeoutSeconds = 5;

// Times as the records hold them.
constexpr const char* kTimeType = "VARCHAR(32)";

// --- Connection strings ---------------------------------------------------

bool SameOdbcKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsPasswordKey(std::string_view key) {
  while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  return SameOdbcKey(key, "PWD") || SameOdbcKey(key, "Password");
}

// Where a value that starts at `start` ends: after its closing brace when it
// is in braces ("}}" inside is one "}"), else at the next ';' or, with
// `inText`, the next blank or quote too (a driver's message).
std::size_t ValueEnd(const std::string& text, std::size_t start, bool inText) {
  std::size_t i = start;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && text[i] == '{') {
    for (++i; i < text.size(); ++i) {
      if (text[i] != '}') continue;
      if (i + 1 < text.size() && text[i + 1] == '}') {
        ++i;
        continue;
      }
      // A brace the writer forgot to double ends the value early: what
      // follows up to the next ';' is hidden too.
      if (i + 1 < text.size() && text[i + 1] != ';' && !inText) {
        const std::size_t semicolon = text.find(';', i);
        return semicolon == std::string::npos ? text.size() : semicolon;
      }
      return i + 1;
    }
    return text.size();
  }
  while (i < text.size() && text[i] != ';' &&
         !(inText && std::string_view(" '\"\n),").find(text[i]) != std::string_view::npos)) {
    ++i;
  }
  return i;
}

// Every "PWD=value" and "Password=value" (any case) with its value made "***".
std::string HidePasswordValues(const std::string& text, bool inText) {
  std::string shown;
  std::size_t i = 0;
  while (i < text.size()) {
    bool hidden = false;
    for (std::string_view key : {std::string_view("password"), std::string_view("pwd")}) {
      if (i + key.size() > text.size() || !SameOdbcKey(std::string_view(text).substr(i, key.size()), key)) continue;
      std::size_t j = i + key.size();
      while (j < text.size() && text[j] == ' ') ++j;
      if (j >= text.size() || text[j] != '=') continue;
      shown.append(text, i, j + 1 - i);
      shown += "***";
      i = ValueEnd(text, j + 1, inText);
      hidden = true;
      break;
    }
    if (!hidden) shown += text[i++];
  }
  return shown;
}

// Whether the connection string names a password of its own.
bool HasPasswordKey(const std::string& connection) {
  std::size_t start = 0;
  while (start < connection.size()) {
    const std::size_t equals = connection.find('=', start);
    if (equals == std::string::npos) break;
    const std::size_t semicolon = connection.find(';', start);
    if (semicolon != std::string::npos && semicolon < equals) {
      start = semicolon + 1;
      continue;
    }
    if (IsPasswordKey(std::string_view(connection).substr(start, equals - start))) return true;
    start = ValueEnd(connection, equals + 1, false);
    if (start < connection.size() && connection[start] == ';') ++start;
    else start = connection.find(';', start) == std::string::npos ? connection.size() : connection.find(';', start) + 1;
  }
  return false;
}

std::string WithPassword(const DatabaseAddress& address) {
  if (address.Password.empty() || HasPasswordKey(address.Connection)) return address.Connection;
  std::string connection = address.Connection;
  if (!connection.empty() && connection.back() != ';') connection += ';';
  connection += "PWD={";
  for (char c : address.Password) {
    connection += c;
    if (c == '}') connection += '}';
  }
  connection += "};";
  return connection;
}

// --- Errors ------------------------------------------------------------------

bool ContainsAnyCase(const std::string& text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         }) != text.end();
}

bool InSqlClass(const std::string& state, std::string_view cls) { return state.compare(0, cls.size(), cls) == 0; }

bool ConnectionLostState(const std::string& state) {
  // 08: the link; 57P01-57P03: PostgreSQL shut down or restarting.
  return InSqlClass(state, "08") || InSqlClass(state, "57P0");
}

bool TableMissingState(const std::string& state) { return state == "42S02" || state == "42P01"; }

bool UniqueViolationState(const std::string& state) { return InSqlClass(state, "23"); }

// A transaction that lost a deadlock or a serialization race: run it again.
bool RaceLostState(const std::string& state) { return InSqlClass(state, "40"); }

DatabaseError::Kind DatabaseErrorKind(const odbc::Error& error, bool connecting) {
  const std::string& state = error.State();
  const std::string text = error.what();
  // psqlODBC reports every refused login as 08001, with the server's words.
  if (InSqlClass(state, "28") || ContainsAnyCase(text, "password authentication failed") ||
      ContainsAnyCase(text, "authentication failed for user") || ContainsAnyCase(text, "no password supplied") ||
      (ContainsAnyCase(text, "role \"") && ContainsAnyCase(text, "does not exist"))) {
    return DatabaseError::Kind::Login;
  }
  // HYT00 and PostgreSQL's 57014: no answer within the time-out (a lock
  // held, a server that stalls).
  // 55P03: a row locked by another transaction for longer than lock_timeout.
  if (ConnectionLostState(state) || state == "HYT00" || state == "HYT01" || state == "57014" || state == "55P03" ||
      InSqlClass(state, "IM")) {
    return DatabaseError::Kind::Unreachable;
  }
  if (TableMissingState(state)) return DatabaseError::Kind::SchemaMissing;
  if (state == "42501") return DatabaseError::Kind::NotAllowed;
  return connecting ? DatabaseError::Kind::Unreachable : DatabaseError::Kind::Other;
}

std::string WithoutPasswords(std::string text, const std::string& password) {
  if (!password.empty()) {
    for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3)) {
      text.replace(at, password.size(), "***");
    }
  }
  return HidePasswordValues(text, true);
}

DatabaseError DatabaseErrorOf(const odbc::Error& error, const std::string& doing, const std::string& password,
                      bool connecting, bool lost = false) {
  // psqlODBC tells of a server gone in the middle as HY000 ("The connection
  // has been lost"): the connection's own state says it better.
  DatabaseError::Kind kind = lost ? DatabaseError::Kind::Unreachable : DatabaseErrorKind(error, connecting);
  // `doing` shows the connection string through ShownConnection already;
  // the driver's words may quote it, or the password, in any form.
  std::string reason = WithoutPasswords(error.what(), password);
  // unixODBC says "Can't open lib" (01000) for a driver it has no file of.
  if (error.State() == "IM002" || error.State() == "IM003" || ContainsAnyCase(reason, "Can't open lib")) {
    reason = "no ODBC data source or driver of that name is installed on this computer (" + reason + ")";
    kind = DatabaseError::Kind::WrongAddress;
  } else if (connecting && kind == DatabaseError::Kind::Unreachable && ContainsAnyCase(reason, "database \"") &&
             ContainsAnyCase(reason, "does not exist")) {
    kind = DatabaseError::Kind::WrongAddress;
  } else if (kind == DatabaseError::Kind::SchemaMissing) {
    reason += "; the database has no vireo tables: `vireo-boot db init` makes them";
  } else if (kind == DatabaseError::Kind::NotAllowed) {
    reason += "; the database's user may not write the vireo tables (a read-only user?): the line's stations need "
              "a user that may";
  }
  if (kind == DatabaseError::Kind::Unreachable && error.State() != "55P03") {
    reason = "the database cannot be reached: " + reason;
  }
  return DatabaseError(kind, doing + ": " + reason + " (SQLSTATE " + error.State() + ")", error.State());
}

// --- Texts and numbers as stored --------------------------------------------

// `text` as the servers take it: well-formed UTF-8 without NUL (each bad byte
// and each NUL made U+FFFD), cut at `limit` bytes on a character's border.
std::string DatabaseText(const std::string& text, std::size_t limit) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), limit));
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c >= 0x01 && c < 0x80) length = 1, code = c;
    else if (c >= 0xC2 && c < 0xE0) length = 2, code = c & 0x1Fu;
    else if (c >= 0xE0 && c < 0xF0) length = 3, code = c & 0x0Fu;
    else if (c >= 0xF0 && c < 0xF5) length = 4, code = c & 0x07u;
    bool good = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; good && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      good = (next & 0xC0u) == 0x80u;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (good && ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
                 (length == 4 && (code < 0x10000 || code > 0x10FFFF)))) {
      good = false;
    }
    const std::string_view piece = good ? std::string_view(text).substr(i, length) : kReplacement;
    if (out.size() + piece.size() > limit) break;
    out += piece;
    i += good ? length : 1;
  }
  return out;
}

// A board's record id as a reservation keeps it: none (NULL) when not given.
std::optional<std::string> RecordIdOrNull(const std::string& recordId) {
  if (recordId.empty()) return std::nullopt;
  return DatabaseText(recordId, 36);
}

std::int64_t DatabaseNumber(std::uint64_t value, const std::string& what) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw DatabaseError(DatabaseError::Kind::Other,
                        what + ": numbers above 9223372036854775807 cannot be kept in the database");
  }
  return static_cast<std::int64_t>(value);
}

// --- The record's columns ----------------------------------------------------

// A part of the record's failure (schema version 2).
enum class FailurePart { Kind, Region, Page, Attempts };

using DatabaseMember = std::variant<std::string BoardRecord::*, int BoardRecord::*, std::optional<int> BoardRecord::*,
                            double BoardRecord::*, std::optional<double> BoardRecord::*, FailurePart>;

struct DatabaseColumn {
  std::string_view name;
  DatabaseMember member;
  std::size_t size;  // VARCHAR's length; 0 for numbers
};

// In the board log's order (kBoardRecordFields), each with its BoardRecord
// member; record_id is the table's key.
const std::array<DatabaseColumn, std::size(kBoardRecordFields)>& DatabaseColumns() {
  static const std::array<DatabaseColumn, std::size(kBoardRecordFields)> columns = {{
      {"time", &BoardRecord::Time, 32},
      {"station", &BoardRecord::Station, 255},
      {"operator", &BoardRecord::Operator, 255},
      {"tool_version", &BoardRecord::ToolVersion, 64},
      {"command", &BoardRecord::Command, 32},
      {"port", &BoardRecord::Port, 255},
      {"device", &BoardRecord::Device, 1024},
      {"usb_vendor_id", &BoardRecord::UsbVendorId, 16},
      {"usb_product_id", &BoardRecord::UsbProductId, 16},
      {"usb_serial", &BoardRecord::UsbSerial, 255},
      {"file", &BoardRecord::File, 2000},
      {"file_sha256", &BoardRecord::FileSha256, 64},
      {"file_crc32", &BoardRecord::FileCrc32, 16},
      {"device_id", &BoardRecord::DeviceId, 0},
      {"protocol_version", &BoardRecord::ProtocolVersion, 0},
      {"outcome", &BoardRecord::Outcome, 16},
      {"exit", &BoardRecord::ExitStatus, 0},
      {"last_log_line", &BoardRecord::LastLogLine, 2000},
      {"regions_sent", &BoardRecord::RegionsSent, 0},
      {"regions", &BoardRecord::Regions, 0},
      {"failed_answers", &BoardRecord::FailedAnswers, 0},
      {"seconds", &BoardRecord::Seconds, 0},
      {"board", &BoardRecord::Board, 0},
      {"answer_latency_median_ms", &BoardRecord::AnswerLatencyMedianMs, 0},
      {"signature_key_id", &BoardRecord::SignatureKeyId, 32},
      {"signature_comment", &BoardRecord::SignatureComment, 2000},
      {"record_id", &BoardRecord::RecordId, 36},
      {"serial", &BoardRecord::Serial, 255},
      {"serial_counter", &BoardRecord::SerialCounter, 255},
      // Version 2.
      {"machine_id", &BoardRecord::MachineId, 64},
      {"failure_kind", FailurePart::Kind, 32},
      {"failure_region", FailurePart::Region, 16},
      {"failure_page", FailurePart::Page, 0},
      {"failure_attempts", FailurePart::Attempts, 255},
  }};
  return columns;
}

// The columns of the record in a schema of `version`: version 1 has neither
// the machine id nor the failure.
constexpr std::size_t kVersion2Columns = 5;
std::size_t ColumnsOfVersion(int version) {
  return version >= 2 ? DatabaseColumns().size() : DatabaseColumns().size() - kVersion2Columns;
}

std::string DatabaseColumnType(const DatabaseColumn& column) {
  return std::visit(
      [&](auto member) -> std::string {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, std::string BoardRecord::*>) {
          return "VARCHAR(" + std::to_string(column.size) + ")" +
                 (column.name == "record_id" ? " NOT NULL PRIMARY KEY" : " NOT NULL");
        } else if constexpr (std::is_same_v<M, int BoardRecord::*>) {
          return "INTEGER NOT NULL";
        } else if constexpr (std::is_same_v<M, std::optional<int> BoardRecord::*>) {
          return "INTEGER";
        } else if constexpr (std::is_same_v<M, double BoardRecord::*>) {
          return "DOUBLE PRECISION NOT NULL";
        } else if constexpr (std::is_same_v<M, FailurePart>) {
          // Added by version 2 to rows that may be there already: NULL allowed.
          return member == FailurePart::Page ? "INTEGER" : "VARCHAR(" + std::to_string(column.size) + ")";
        } else {
          return "DOUBLE PRECISION";
        }
      },
      column.member);
}

std::string DatabaseColumnList(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    const DatabaseColumn& column = DatabaseColumns()[i];
    if (!list.empty()) list += ", ";
    list += '"' + std::string(column.name) + '"';
  }
  return list;
}

void BindDatabaseColumn(Statement& statement, int index, const DatabaseColumn& column, const BoardRecord& record) {
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, std::string BoardRecord::*>) {
          statement.Text(index, DatabaseText(record.*member, column.size));
        } else if constexpr (std::is_same_v<M, int BoardRecord::*>) {
          statement.Integer(index, record.*member);
        } else if constexpr (std::is_same_v<M, std::optional<int> BoardRecord::*>) {
          const std::optional<int>& value = record.*member;
          statement.Integer(index, value ? std::optional<std::int64_t>(*value) : std::nullopt);
        } else if constexpr (std::is_same_v<M, FailurePart>) {
          // A passed board's failure is NULL throughout.
          const BoardFailure& f = record.Failure;
          const auto text = [&](const std::string& value) {
            statement.Text(index, f.Failed() ? std::optional<std::string>(DatabaseText(value, column.size)) : std::nullopt);
          };
          if (member == FailurePart::Kind) text(f.Kind);
          if (member == FailurePart::Region) text(f.Region);
          if (member == FailurePart::Attempts) text(AttemptsText(f.Attempts));
          if (member == FailurePart::Page) {
            statement.Integer(index, f.Page ? std::optional<std::int64_t>(*f.Page) : std::nullopt);
          }
        } else {
          statement.Double(index, record.*member);  // double, or none: NULL
        }
      },
      column.member);
}

void ReadDatabaseColumn(Statement& statement, int index, const DatabaseColumn& column, BoardRecord& record) {
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, std::string BoardRecord::*>) {
          record.*member = statement.TextAt(index).value_or(std::string());
        } else if constexpr (std::is_same_v<M, int BoardRecord::*>) {
          record.*member = static_cast<int>(statement.IntegerAt(index).value_or(0));
        } else if constexpr (std::is_same_v<M, std::optional<int> BoardRecord::*>) {
          const std::optional<std::int64_t> value = statement.IntegerAt(index);
          record.*member = value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
        } else if constexpr (std::is_same_v<M, double BoardRecord::*>) {
          record.*member = statement.DoubleAt(index).value_or(0.0);
        } else if constexpr (std::is_same_v<M, FailurePart>) {
          BoardFailure& f = record.Failure;
          if (member == FailurePart::Page) {
            const std::optional<std::int64_t> value = statement.IntegerAt(index);
            f.Page = value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
          } else {
            const std::string value = statement.TextAt(index).value_or(std::string());
            if (member == FailurePart::Kind) f.Kind = value;
            if (member == FailurePart::Region) f.Region = value;
            if (member == FailurePart::Attempts) f.Attempts = AttemptsOfText(value);
          }
          // The failure's line is the record's last line.
          if (f.Failed()) f.Line = record.LastLogLine;
        } else {
          record.*member = statement.DoubleAt(index);
        }
      },
      column.member);
}

// The claims of the stations' ports (version 2).
const std::string kStationsTable =
    "CREATE TABLE vireo_stations (station VARCHAR(255) NOT NULL, machine_id VARCHAR(64) NOT NULL, "
    "port VARCHAR(255) NOT NULL, run_id VARCHAR(36) NOT NULL, beat BIGINT NOT NULL, "
    "PRIMARY KEY (station, machine_id, port))";

// Where PostgreSQL and SQL Server part: the type of a time of the
// database's own clock, and that clock's now in UTC. (The records' times are
// the stations' own, kept as text; only the stations' reports of their life
// are stamped by the database, so that the stations' clocks do not matter.)
struct Dialect {
  std::string Timestamp;
  std::string NowUtc;
};

Dialect DialectOf(odbc::Connection& odbc) {
  const std::string server = odbc.ServerName();
  // SQL Server's TIMESTAMP is a row version, not a time.
  if (ContainsAnyCase(server, "SQL Server")) return {"DATETIME2(3)", "SYSUTCDATETIME()"};
  if (ContainsAnyCase(server, "PostgreSQL")) return {"TIMESTAMP(3)", "(CURRENT_TIMESTAMP AT TIME ZONE 'UTC')"};
  return {"TIMESTAMP", "CURRENT_TIMESTAMP"};
}

// The stations' reports of their life (version 3): one row a run, its
// ports a JSON array (LifePortsJson). VARCHAR(8000) is SQL Server's longest
// VARCHAR short of VARCHAR(MAX), which PostgreSQL lacks.
constexpr std::size_t kLifePortsSize = 8000;
std::string StationLifeTable(const Dialect& dialect) {
  return "CREATE TABLE vireo_station_life (\"run_id\" VARCHAR(36) NOT NULL PRIMARY KEY, "
         "\"station\" VARCHAR(255) NOT NULL, \"machine_id\" VARCHAR(64) NOT NULL, \"host\" VARCHAR(255) NOT NULL, "
         "\"command\" VARCHAR(32) NOT NULL, \"file\" VARCHAR(2000) NOT NULL, \"file_sha256\" VARCHAR(64) NOT NULL, "
         "\"signature_key_id\" VARCHAR(32) NOT NULL, \"signature_comment\" VARCHAR(2000) NOT NULL, "
         "\"operator\" VARCHAR(255) NOT NULL, \"tool_version\" VARCHAR(64) NOT NULL, "
         "\"ports\" VARCHAR(" + std::to_string(kLifePortsSize) + ") NOT NULL, "
         "\"passed\" INTEGER NOT NULL, \"failed\" INTEGER NOT NULL, \"interrupted\" INTEGER NOT NULL, "
         "\"shift_start\" VARCHAR(32) NOT NULL, \"started\" VARCHAR(32) NOT NULL, \"state\" VARCHAR(16) NOT NULL, "
         "\"last_seen\" " + dialect.Timestamp + " NOT NULL)";
}

// What version 3 adds: the reports' table, and the indexes the line view's
// queries go by (the records of a span by station, a board by its serial
// number, the reports seen in a span).
std::vector<std::string> Version3Statements(const Dialect& dialect) {
  return {
      StationLifeTable(dialect),
      "CREATE INDEX vireo_station_life_seen ON vireo_station_life (\"last_seen\")",
      "CREATE INDEX vireo_records_station ON vireo_records (station, \"time\")",
      "CREATE INDEX vireo_records_serial ON vireo_records (serial)",
  };
}

// The schema of kSchemaVersion, statement by statement.
std::vector<std::string> SchemaStatements(const Dialect& dialect) {
  std::string records = "CREATE TABLE vireo_records (";
  bool first = true;
  for (const DatabaseColumn& column : DatabaseColumns()) {
    if (!first) records += ", ";
    first = false;
    records += '"' + std::string(column.name) + "\" " + DatabaseColumnType(column);
  }
  records += ")";
  const std::string time = kTimeType;
  std::vector<std::string> statements = {
      "CREATE TABLE vireo_schema (version INTEGER NOT NULL, full_version INTEGER)",
      records,
      "CREATE INDEX vireo_records_time ON vireo_records (\"time\")",
      "CREATE TABLE vireo_counters (name VARCHAR(255) NOT NULL PRIMARY KEY, next_value BIGINT NOT NULL, "
      "created_at " + time + " NOT NULL)",
      "CREATE TABLE vireo_serials (counter VARCHAR(255) NOT NULL, \"value\" BIGINT NOT NULL, "
      "state VARCHAR(16) NOT NULL, station VARCHAR(255) NOT NULL, port VARCHAR(255) NOT NULL, "
      "record_id VARCHAR(36), reserved_at " + time + " NOT NULL, ended_at " + time + ", "
      "machine_id VARCHAR(64) DEFAULT '' NOT NULL, "
      "PRIMARY KEY (counter, \"value\"))",
      "CREATE INDEX vireo_serials_holder ON vireo_serials (station, port, state)",
      kStationsTable,
  };
  for (std::string& sql : Version3Statements(dialect)) statements.push_back(std::move(sql));
  return statements;
}

// --- Schema versions: what brings the tables of each older version up to
// the next, statement by statement (run in one transaction with the version's
// update). Version 2: the station's machine id beside its host name, the
// stations' claims, and why a failed board failed. Version 3: the stations'
// reports of their life and the line view's indexes, and the tables' own
// version beside the one older programs read.
constexpr std::size_t kMachineIdColumnSize = 64;

std::vector<std::string> SchemaUpgradeStatements(int from, const Dialect& dialect) {
  std::vector<std::string> statements;
  if (from < 2) {
    statements.push_back("ALTER TABLE vireo_records ADD machine_id VARCHAR(64) DEFAULT '' NOT NULL");
    statements.push_back("ALTER TABLE vireo_serials ADD machine_id VARCHAR(64) DEFAULT '' NOT NULL");
    statements.push_back(kStationsTable);
    for (std::size_t i = ColumnsOfVersion(1) + 1; i < DatabaseColumns().size(); ++i) {
      const DatabaseColumn& column = DatabaseColumns()[i];
      statements.push_back("ALTER TABLE vireo_records ADD \"" + std::string(column.name) + "\" " +
                           DatabaseColumnType(column));
    }
  }
  if (from < 3) {
    statements.push_back("ALTER TABLE vireo_schema ADD full_version INTEGER");
    for (std::string& sql : Version3Statements(dialect)) statements.push_back(std::move(sql));
  }
  return statements;
}

std::string SerialNumberText(const serials::SerialNumber& number) {
  return "number " + std::to_string(number.Value) + " of counter \"" + number.Counter + "\"";
}

// --- Each connection's limits ------------------------------------------------

// How long a transaction may stay open with nothing asked of it (a station
// whose link died in the middle of a reservation holds the counter's row
// until then), and how long a statement waits for a row that another
// transaction holds locked.
constexpr int kIdleInTransactionSeconds = 10;
constexpr int kLockTimeoutSeconds = 5;

// Whether the connection string names psqlODBC (Driver={PostgreSQL Unicode},
// {PostgreSQL ANSI}, psqlodbcw.so...).
bool NamesPostgreSqlDriver(const std::string& connection) {
  std::size_t start = 0;
  while (start < connection.size()) {
    const std::size_t equals = connection.find('=', start);
    if (equals == std::string::npos) break;
    std::string_view key = std::string_view(connection).substr(start, equals - start);
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    const std::size_t end = ValueEnd(connection, equals + 1, false);
    if (SameOdbcKey(key, "Driver")) {
      const std::string value = connection.substr(equals + 1, end - equals - 1);
      return ContainsAnyCase(value, "postgres") || ContainsAnyCase(value, "psqlodbc");
    }
    start = connection.find(';', end);
    if (start == std::string::npos) break;
    ++start;
  }
  return false;
}

// The connection string as given to the driver: the password added and,
// for psqlODBC (unless the string sets its own), libpq's TCP keep-alives and
// user time-out, so that a link that died is noticed by the connection
// itself in about 30 s rather than the system's 2 hours.
std::string ConnectionWithLimits(const DatabaseAddress& address) {
  std::string connection = WithPassword(address);
  if (NamesPostgreSqlDriver(address.Connection) && !ContainsAnyCase(address.Connection, "pqopt")) {
    if (!connection.empty() && connection.back() != ';') connection += ';';
    connection +=
        "pqopt={keepalives=1 keepalives_idle=10 keepalives_interval=5 keepalives_count=3 tcp_user_timeout=30000};";
  }
  return connection;
}

// What each new connection sets for its session. PostgreSQL: a transaction
// left idle ends (its locks go), a locked row is waited for at most
// kLockTimeoutSeconds, and the session names its station. SQL Server has a
// lock time-out but no end for an idle transaction: there the network's
// keep-alive ends a dead station's session.
void SetUpSession(odbc::Connection& odbc) {
  const std::string server = odbc.ServerName();
  if (ContainsAnyCase(server, "PostgreSQL")) {
    Statement set = odbc.Prepare(
        "SELECT set_config('idle_in_transaction_session_timeout', ?, false), set_config('lock_timeout', ?, false), "
        "set_config('application_name', ?, false)");
    set.Text(1, std::to_string(kIdleInTransactionSeconds * 1000))
        .Text(2, std::to_string(kLockTimeoutSeconds * 1000))
        .Text(3, DatabaseText("vireo-boot " + StationName(), 63))
        .Execute();
    while (set.Fetch()) {
    }
  } else if (ContainsAnyCase(server, "SQL Server")) {
    odbc.Prepare("SET LOCK_TIMEOUT " + std::to_string(kLockTimeoutSeconds * 1000)).Execute();
  }
}

// Which station holds the counter's row locked, as PostgreSQL tells it (the
// row's xmax is the holding transaction); empty when it does not say.
std::string CounterHolderOf(odbc::Connection& odbc, const std::string& counter) {
  Statement who = odbc.Prepare(
      "SELECT a.application_name, COALESCE(host(a.client_addr), ''), COALESCE(a.state, '') "
      "FROM vireo_counters c JOIN pg_stat_activity a ON a.backend_xid = c.xmax WHERE c.name = ?");
  who.Text(1, counter).Execute();
  if (!who.Fetch()) return {};
  std::string name = who.TextAt(1).value_or(std::string());
  const std::string address = who.TextAt(2).value_or(std::string());
  const std::string state = who.TextAt(3).value_or(std::string());
  constexpr std::string_view kPrefix = "vireo-boot ";
  std::string holder;
  if (name.rfind(kPrefix, 0) == 0) {
    holder = "station \"" + name.substr(kPrefix.size()) + "\"";
  } else {
    holder = name.empty() ? "a session that names no station" : "\"" + name + "\"";
  }
  if (!address.empty()) holder += " at " + address;
  if (!state.empty()) holder += ", " + state;
  return holder;
}

}  // namespace

std::string ShownConnection(const std::string& connection) { return HidePasswordValues(connection, false); }

bool ConnectionNamesPassword(const std::string& connection) { return HasPasswordKey(connection); }

std::string SerialRequestProblem(const serials::SerialRequest& request, const serials::SerialHolder& holder) {
  if (request.First >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return "--serial-first " + std::to_string(request.First) +
           " is beyond what the database's counters hold (9223372036854775806 at most)";
  }
  const auto tooLong = [](const char* what, const std::string& name) -> std::string {
    if (!IsValidUtf8(name)) return std::string(what) + " \"" + DatabaseText(name, 255) + "\" is not UTF-8, as the database keeps names";
    if (name.size() > 255) {
      return std::string(what) + " \"" + DatabaseText(name, 40) + "...\" is " + std::to_string(name.size()) +
             " bytes long; the database keeps 255 at most";
    }
    return {};
  };
  for (const auto& [what, name] : {std::pair<const char*, const std::string*>{"the serial counter", &request.Counter},
                                   {"the station's name", &holder.Station},
                                   {"the port", &holder.Port}}) {
    if (std::string problem = tooLong(what, *name); !problem.empty()) return problem;
  }
  return {};
}

// The ODBC connection, remade when the server dropped it, and the lock that
// lets the threads of the station's ports take turns on it.
//
// Every ODBC call of a connection is made on a thread of its own (its link),
// and the caller waits for the answer at most a limit of its own: the
// driver's own time-outs are the server's (psqlODBC turns the answer
// time-out into statement_timeout), which a stopped server or a network that
// drops packets never applies, and the driver then waits in poll() without
// end. A call not answered in time is given up: the caller gets Unreachable
// at once, the link is abandoned (whatever it was doing fails at its next
// ODBC call and is rolled back by the server when the connection goes) and
// ends on its own once the driver returns; the next call makes a new one.
// Each piece of work owns copies of what it needs: a link given up may
// still be running it.
class RecordDatabase::Connection {
 public:
  explicit Connection(DatabaseAddress address) : address_(std::move(address)) {
    std::lock_guard lock(mutex_);
    Open();
  }
  ~Connection() { Abandon(); }

  // Thrown by a transaction's work that lost a race (a row another station
  // inserted first): the transaction is rolled back and run again.
  struct Retry {};

  // Runs `work` with the connection, in a transaction when asked (committed
  // when `work` returns, rolled back when it throws), reconnecting first when
  // an earlier call found the connection dead. A transaction that lost a
  // race (Retry, a deadlock, a serialization failure) runs again. An ODBC
  // error becomes a DatabaseError that says `doing`.
  template <class Work>
  auto Run(const std::string& doing, bool transaction, Work work) {
    using Result = decltype(work(std::declval<odbc::Connection&>()));
    constexpr int kAttempts = 10;
    std::lock_guard lock(mutex_);
    for (int attempt = 1;; ++attempt) {
      if (!link_) Open();
      // What the link's thread found, for this thread to act on.
      struct Outcome {
        std::optional<Result> value;
        bool retry = false;
        std::optional<odbc::Error> error;
        bool lost = false;
        std::exception_ptr other;
      };
      auto outcome = std::make_shared<Outcome>();
      const bool answered = Call(
          [outcome, transaction, work](odbc::Connection* connection) mutable {
            odbc::Connection& odbc = *connection;
            try {
              if (transaction) odbc.Begin();
              auto result = work(odbc);
              if (transaction) odbc.Commit();
              outcome->value.emplace(std::move(result));
            } catch (const Retry&) {
              odbc.Rollback();
              outcome->retry = true;
            } catch (const odbc::Error& error) {
              odbc.Rollback();
              outcome->error = error;
              outcome->lost = ConnectionLostState(error.State()) || odbc.Dead();
            } catch (...) {
              odbc.Rollback();
              outcome->other = std::current_exception();
            }
          },
          CallLimit(address_.AnswerTimeoutSeconds));
      if (!answered) throw NoAnswer(doing, CallLimit(address_.AnswerTimeoutSeconds));
      if (outcome->value) return std::move(*outcome->value);
      if (outcome->other) std::rethrow_exception(outcome->other);
      if (outcome->retry) {
        if (attempt >= kAttempts) {
          throw DatabaseError(DatabaseError::Kind::Other, doing + ": lost the race for a row " +
                                                              std::to_string(kAttempts) + " times in a row");
        }
        continue;
      }
      const odbc::Error& error = *outcome->error;
      if (outcome->lost) Abandon();
      if (outcome->lost || !transaction || !RaceLostState(error.State()) || attempt >= kAttempts) {
        throw DatabaseErrorOf(error, doing, address_.Password, false, outcome->lost);
      }
    }
  }

  void SetStopped(std::function<bool()> stopped) {
    std::lock_guard lock(mutex_);
    address_.Stopped = std::move(stopped);
  }

 private:
  // One ODBC connection and the thread that makes its calls, shared by that
  // thread and the Connection until one of them lets it go.
  struct Link {
    std::mutex mutex;
    std::condition_variable wake;
    std::function<void(odbc::Connection*)> job;  // the next call; null: none
    bool ending = false;
    std::atomic<bool> abandoned{false};
    bool finished = false;  // the thread has disconnected and ends
    std::condition_variable ended;
    std::unique_ptr<odbc::Connection> odbc;  // touched by the link's thread only
  };

  // The limit of one call whose statements each wait `answerSeconds` at most
  // for the server's own answer: a few seconds more, so that the server's
  // time-out (a lock held, a statement that runs long) normally speaks first.
  static int CallLimit(int answerSeconds) { return std::max(answerSeconds, 1) + 5; }

  DatabaseError NoAnswer(const std::string& doing, int seconds) {
    Abandon(false);
    const std::string when = stopCut_ ? "no answer before the run's stop"
                                      : "no answer within " + std::to_string(seconds) + " s";
    return DatabaseError(DatabaseError::Kind::Unreachable,
                         doing + ": the database cannot be reached: " + when +
                             " (a server or a network that hangs); the connection is given up and made again");
  }

  static void LinkLoop(const std::shared_ptr<Link>& link) {
    std::unique_lock lock(link->mutex);
    for (;;) {
      link->wake.wait(lock, [&] { return link->ending || link->job; });
      if (link->ending) break;
      std::function<void(odbc::Connection*)> job = std::move(link->job);
      link->job = nullptr;
      lock.unlock();
      job(link->odbc.get());
      lock.lock();
    }
    lock.unlock();
    link->odbc.reset();  // disconnects, on this thread
    lock.lock();
    link->finished = true;
    link->ended.notify_all();
  }

  // Runs `job` on the link's thread (with the link's connection, null until
  // one is made); false when no answer came within `seconds`, or within a
  // few seconds of a stop asked (DatabaseAddress::Stopped).
  bool Call(std::function<void(odbc::Connection*)> job, int seconds) {
    struct Done {
      std::mutex mutex;
      std::condition_variable ended;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    {
      std::lock_guard lock(link_->mutex);
      link_->job = [job = std::move(job), done](odbc::Connection* odbc) mutable {
        job(odbc);
        {
          std::lock_guard ended(done->mutex);
          done->done = true;
        }
        done->ended.notify_all();
      };
    }
    link_->wake.notify_all();
    constexpr auto kAfterStop = std::chrono::seconds(2);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool stopSeen = false;
    std::unique_lock lock(done->mutex);
    while (!done->done) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        stopCut_ = stopSeen;
        return false;
      }
      if (!stopSeen && address_.Stopped && address_.Stopped()) {
        stopSeen = true;
        until = std::min(until, now + kAfterStop);
      }
      done->ended.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
    }
    return true;
  }

  // Lets the link go: its thread ends once the driver returns. A link that
  // answered its last call is waited for while it disconnects (a few
  // seconds at most), so that no connection is left to end while the
  // program does; one that did not is left to its call.
  //
  // A link that has finished is joined rather than left to end beside the
  // program: a thread still ending when the program does has not yet freed
  // what the driver's libraries keep per thread (OpenSSL's, under libpq).
  void Abandon(bool answered = true) {
    if (!link_) return;
    std::unique_lock lock(link_->mutex);
    link_->abandoned = !answered;
    link_->ending = true;
    link_->wake.notify_all();
    const bool finished =
        answered &&
        link_->ended.wait_for(lock, std::chrono::seconds(kLoginTimeoutSeconds), [&] { return link_->finished; });
    lock.unlock();
    if (thread_.joinable()) {
      if (finished) {
        thread_.join();
      } else {
        thread_.detach();
      }
    }
    link_.reset();
  }

  void Open() {
    auto link = std::make_shared<Link>();
    thread_ = std::thread([link] { LinkLoop(link); });
    link_ = link;
    auto failure = std::make_shared<std::optional<odbc::Error>>();
    const std::string connection = ConnectionWithLimits(address_);
    const int answer = std::max(address_.AnswerTimeoutSeconds, 1);
    const std::atomic<bool>* abandoned = &link->abandoned;
    Link* raw = link.get();
    const bool answered = Call(
        [failure, connection, answer, abandoned, raw](odbc::Connection*) {
          try {
            raw->odbc = std::make_unique<odbc::Connection>(connection, kLoginTimeoutSeconds, answer, abandoned);
            SetUpSession(*raw->odbc);
          } catch (const odbc::Error& error) {
            raw->odbc.reset();
            failure->emplace(error);
          }
        },
        kLoginTimeoutSeconds + CallLimit(address_.AnswerTimeoutSeconds));
    const std::string doing = "Cannot connect to the database (" + ShownConnection(address_.Connection) + ")";
    if (!answered) throw NoAnswer(doing, kLoginTimeoutSeconds + CallLimit(address_.AnswerTimeoutSeconds));
    if (*failure) {
      Abandon();
      throw DatabaseErrorOf(**failure, doing, address_.Password, true);
    }
  }

  DatabaseAddress address_;
  std::shared_ptr<Link> link_;
  std::thread thread_;  // the link's; joined once it has finished, else left to its call
  bool stopCut_ = false;  // the last call given up was cut short by the run's stop
  std::mutex mutex_;
};

namespace {

// The schema's versions: what a program must know to use the tables
// (`version`), and the tables' own (`full_version`, that same one before
// version 3 kept it).
struct SchemaVersions {
  int Needed = 0;
  int Full = 0;
};

// The schema's versions: none when there is no vireo_schema table. Read as
// "SELECT *" so that the tables of version 2 (no full_version) answer too,
// with no error that would end the transaction it is read in.
std::optional<SchemaVersions> SchemaVersionOf(odbc::Connection& odbc) {
  try {
    Statement select = odbc.Prepare("SELECT * FROM vireo_schema");
    select.Execute();
    std::optional<SchemaVersions> found;
    const bool full = select.Columns() >= 2;
    while (select.Fetch()) {
      const std::optional<std::int64_t> needed = select.IntegerAt(1);
      if (!needed) continue;
      const std::optional<std::int64_t> own = full ? select.IntegerAt(2) : std::nullopt;
      SchemaVersions row{static_cast<int>(*needed), static_cast<int>(own.value_or(*needed))};
      if (!found) found = row;
      found->Needed = std::max(found->Needed, row.Needed);
      found->Full = std::max(found->Full, row.Full);
    }
    // A table without a row: made by hand, or by something else.
    if (!found) throw odbc::Error("HY000", "the table vireo_schema holds no version");
    return found;
  } catch (const odbc::Error& error) {
    if (TableMissingState(error.State())) return std::nullopt;
    throw;
  }
}

DatabaseError SchemaTooNewError(int version) {
  return DatabaseError(DatabaseError::Kind::SchemaTooNew,
                       "The database's tables are of version " + std::to_string(version) +
                           ", made by a newer vireo-boot; this one knows version " + std::to_string(kSchemaVersion) +
                           " and leaves them alone");
}

}  // namespace

std::unique_ptr<RecordDatabase> RecordDatabase::Connect(const DatabaseAddress& address) {
  return std::unique_ptr<RecordDatabase>(new RecordDatabase(std::make_unique<Connection>(address)));
}

RecordDatabase::RecordDatabase(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

RecordDatabase::~RecordDatabase() = default;

void RecordDatabase::SetStopped(std::function<bool()> stopped) { connection_->SetStopped(std::move(stopped)); }

}  // namespace vireo::records

namespace vireo::records {

int RecordDatabase::Initialise() {
  const std::optional<SchemaVersions> found = connection_->Run(
      "Cannot read the database's schema version", false, [](odbc::Connection& odbc) { return SchemaVersionOf(odbc); });
  if (found && found->Needed > kSchemaVersion) throw SchemaTooNewError(found->Needed);
  // Up to date, or newer with only what this one may ignore.
  if (found && found->Full >= kSchemaVersion) {
    schemaVersion_ = kSchemaVersion;
    return found->Full;
  }
  if (found) {
    // An older version's tables, brought up to date in one transaction: a
    // station that does the same at the same moment finds them up to date
    // or loses the race and reads the version again.
    connection_->Run("Cannot bring the database's tables up to date", true, [&](odbc::Connection& odbc) {
      const std::optional<SchemaVersions> now = SchemaVersionOf(odbc);
      if (now && now->Full >= kSchemaVersion) return true;
      for (const std::string& sql : SchemaUpgradeStatements(found->Full, DialectOf(odbc))) odbc.Prepare(sql).Execute();
      odbc.Prepare("UPDATE vireo_schema SET version = ?, full_version = ?")
          .Integer(1, kCompatibleSchemaVersion)
          .Integer(2, kSchemaVersion)
          .Execute();
      return true;
    });
    schemaVersion_ = kSchemaVersion;
    return found->Full;
  }
  try {
    connection_->Run("Cannot create the database's tables", true, [](odbc::Connection& odbc) {
      for (const std::string& sql : SchemaStatements(DialectOf(odbc))) odbc.Prepare(sql).Execute();
      odbc.Prepare("INSERT INTO vireo_schema (version, full_version) VALUES (?, ?)")
          .Integer(1, kCompatibleSchemaVersion)
          .Integer(2, kSchemaVersion)
          .Execute();
      return true;
    });
  } catch (const DatabaseError&) {
    // Another station may be making them at the same moment: its tables are
    // there once its transaction ends, which this one may have lost to
    // before that (a deadlock between the catalogs' locks).
    for (int look = 0;; ++look) {
      const std::optional<SchemaVersions> now = connection_->Run(
          "Cannot read the database's schema version", false, [](odbc::Connection& odbc) { return SchemaVersionOf(odbc); });
      if (now && now->Full >= kSchemaVersion) break;
      if (look >= 20) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  schemaVersion_ = kSchemaVersion;
  return 0;
}

void RecordDatabase::CheckSchema() {
  const std::optional<SchemaVersions> found = connection_->Run(
      "Cannot read the database's schema version", false, [](odbc::Connection& odbc) { return SchemaVersionOf(odbc); });
  if (!found) {
    throw DatabaseError(DatabaseError::Kind::SchemaMissing,
                        "The database has no vireo tables yet: `vireo-boot db init` makes them");
  }
  if (found->Needed > kSchemaVersion) throw SchemaTooNewError(found->Needed);
  schemaVersion_ = std::min(found->Full, kSchemaVersion);
  // Tables of an older version lack what this one writes (version 1: the
  // machine id that serial numbers are reserved under; version 2: the table
  // of the stations' life): `db init` first.
  if (found->Full < kSchemaVersion) {
    throw DatabaseError(DatabaseError::Kind::SchemaMissing,
                        "The database's tables are of version " + std::to_string(found->Full) + ", older than this " +
                            "vireo-boot's " + std::to_string(kSchemaVersion) + ": `vireo-boot db init` brings them up to date");
  }
}

void RecordDatabase::CheckWritable() {
  // Writes that change no row, rolled back all the same: the server checks
  // the user's right to each before it looks for rows.
  struct Checked {};
  try {
    connection_->Run("Cannot write the database's tables", true, [](odbc::Connection& odbc) -> bool {
      odbc.Prepare("UPDATE vireo_counters SET next_value = next_value WHERE 1 = 0").Execute();
      odbc.Prepare("UPDATE vireo_serials SET state = state WHERE 1 = 0").Execute();
      odbc.Prepare("INSERT INTO vireo_counters (name, next_value, created_at) SELECT 'x', 0, 'x' WHERE 1 = 0").Execute();
      odbc.Prepare("INSERT INTO vireo_serials (counter, \"value\", state, station, port, reserved_at) "
                   "SELECT 'x', 0, 'x', 'x', 'x', 'x' WHERE 1 = 0")
          .Execute();
      odbc.Prepare("INSERT INTO vireo_records (record_id) SELECT 'x' WHERE 1 = 0").Execute();
      // Not the table of the stations' life: a station whose user may not
      // write it still sends its boards' records; RecordSender tells the
      // refused report once and carries on.
      throw Checked{};
    });
  } catch (const Checked&) {
  }
}

void RecordDatabase::Insert(const BoardRecord& record) {
  if (record.RecordId.empty() || record.RecordId.size() > 36) {
    throw DatabaseError(DatabaseError::Kind::Other,
                        "A board record without a record id (or with one longer than a UUID) cannot be stored: \"" +
                            DatabaseText(record.RecordId, 64) + "\"");
  }
  const std::size_t columns = ColumnsOfVersion(schemaVersion_);
  std::string sql = "INSERT INTO vireo_records (" + DatabaseColumnList(columns) + ") VALUES (";
  for (std::size_t i = 0; i < columns; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  connection_->Run("Cannot store board record " + record.RecordId + " in the database", false,
                   [=](odbc::Connection& odbc) {
                     Statement insert = odbc.Prepare(sql);
                     int index = 1;
                     for (std::size_t i = 0; i < columns; ++i) BindDatabaseColumn(insert, index++, DatabaseColumns()[i], record);
                     try {
                       insert.Execute();
                     } catch (const odbc::Error& error) {
                       // Stored before (sent again after an answer that got lost).
                       if (!UniqueViolationState(error.State())) throw;
                     }
                     return true;
                   });
}

namespace {

// The WHERE of a filter's records, its values as parameters; none when no
// record can pass it (a failure asked of a database of version 1, which
// keeps none).
std::optional<std::string> FilterCondition(const RecordFilter& filter, std::size_t columns,
                                           std::vector<std::string>& values) {
  std::string sql = " WHERE 1 = 1";
  const auto where = [&](const std::string& value, const char* condition) {
    if (value.empty()) return;
    sql += condition;
    values.push_back(value);
  };
  where(filter.Since, " AND \"time\" >= ?");
  where(filter.Until, " AND \"time\" < ?");
  where(filter.Station, " AND station = ?");
  where(filter.Outcome, " AND outcome = ?");
  where(filter.Serial, " AND serial = ?");
  if (!filter.Failure.empty() && columns < DatabaseColumns().size()) return std::nullopt;
  where(filter.Failure, " AND failure_kind = ?");
  return sql;
}

void ReadRecordRows(Statement& select, std::size_t columns, std::vector<BoardRecord>& into) {
  while (select.Fetch()) {
    BoardRecord& record = into.emplace_back();
    int index = 1;
    for (std::size_t i = 0; i < columns; ++i) ReadDatabaseColumn(select, index++, DatabaseColumns()[i], record);
  }
}

}  // namespace

std::vector<BoardRecord> RecordDatabase::Query(const RecordFilter& filter) {
  const std::size_t columns = ColumnsOfVersion(schemaVersion_);
  std::vector<std::string> values;
  const std::optional<std::string> condition = FilterCondition(filter, columns, values);
  if (!condition) return {};
  const std::string sql =
      "SELECT " + DatabaseColumnList(columns) + " FROM vireo_records" + *condition + " ORDER BY \"time\", record_id";
  return connection_->Run("Cannot read board records from the database", false, [=](odbc::Connection& odbc) {
    Statement select = odbc.Prepare(sql);
    for (std::size_t i = 0; i < values.size(); ++i) select.Text(static_cast<int>(i + 1), values[i]);
    select.Execute();
    std::vector<BoardRecord> records;
    ReadRecordRows(select, columns, records);
    return records;
  });
}

void RecordDatabase::QueryPage(const RecordFilter& filter, const std::optional<RecordPosition>& after,
                               std::size_t most, std::vector<BoardRecord>& into) {
  const std::size_t columns = ColumnsOfVersion(schemaVersion_);
  std::vector<std::string> values;
  std::optional<std::string> condition = FilterCondition(filter, columns, values);
  if (!condition || most == 0) return;
  if (after) {
    // The bound on "time" alone first, so that the server starts each page
    // at its place in the index by time (an OR of the two alone has it scan
    // every earlier record again: a page slower than the last).
    *condition += " AND \"time\" >= ? AND (\"time\" > ? OR record_id > ?)";
    values.insert(values.end(), {after->Time, after->Time, after->RecordId});
  }
  // OFFSET ... FETCH: the standard's form, which PostgreSQL and SQL Server
  // (2012 on) both take; the page's size is the program's, never a value.
  const std::string sql = "SELECT " + DatabaseColumnList(columns) + " FROM vireo_records" + *condition +
                          " ORDER BY \"time\", record_id OFFSET 0 ROWS FETCH NEXT " + std::to_string(most) +
                          " ROWS ONLY";
  std::vector<BoardRecord> page =
      connection_->Run("Cannot read board records from the database", false, [=](odbc::Connection& odbc) {
        Statement select = odbc.Prepare(sql);
        for (std::size_t i = 0; i < values.size(); ++i) select.Text(static_cast<int>(i + 1), values[i]);
        select.Execute();
        std::vector<BoardRecord> rows;
        rows.reserve(most);
        ReadRecordRows(select, columns, rows);
        return rows;
      });
  std::move(page.begin(), page.end(), std::back_inserter(into));
}

namespace {

// A record's time of the form the stations write, "2026-12-16T12:03:04.517Z".
const std::string kFullTime = "\"time\" LIKE '____-__-__T__:__:__.___Z'";
// Its milliseconds since the start of its day (the day is SUBSTRING 1 to 10).
const std::string kMsOfDay =
    "(CAST(SUBSTRING(\"time\", 12, 2) AS INTEGER) * 3600000 + CAST(SUBSTRING(\"time\", 15, 2) AS INTEGER) * 60000 + "
    "CAST(SUBSTRING(\"time\", 18, 2) AS INTEGER) * 1000 + CAST(SUBSTRING(\"time\", 21, 3) AS INTEGER))";
// A board's seconds as the summary takes them (no less than 0, no more than a day), in whole milliseconds.
const std::string kBoardMs =
    "FLOOR((CASE WHEN seconds < 0 THEN 0 WHEN seconds > 86400 THEN 86400 ELSE COALESCE(seconds, 0) END) * 1000)";

// The groups of one kind: how the server names a group (one or two
// columns), and whether it is an hour.
struct SummaryTally {
  GroupCounts Counts;
  std::string FirstTime;
};

struct SummaryGrouping {
  std::string First;   // the station; the package's SHA-256; the hour
  std::string Second;  // a package's file; '' otherwise
  bool Hour = false;
};

}  // namespace

RecordSummary RecordDatabase::Summarise(const RecordFilter& filter) {
  const std::size_t columns = ColumnsOfVersion(schemaVersion_);
  std::vector<std::string> values;
  const std::optional<std::string> condition = FilterCondition(filter, columns, values);
  RecordSummary summary;
  if (!condition) return summary;
  const bool failures = columns == DatabaseColumns().size();
  const std::string sha = "COALESCE(file_sha256, '')";
  const std::string file = "COALESCE(file, '')";
  const SummaryGrouping stations{"COALESCE(station, '')", "''", false};
  // A package is its SHA-256; one without (the file could not be read), its
  // file's name. Its name is its first record's.
  const SummaryGrouping packages{sha, file, false};
  const SummaryGrouping hours{"CASE WHEN " + kFullTime + " THEN SUBSTRING(\"time\", 1, 13) ELSE 'unknown' END", "''",
                              true};
  // Per group and day: the counts, the first and last times, the earliest
  // start and the latest end in the day (milliseconds of the day).
  const auto countsSql = [&](const SummaryGrouping& g) {
    const std::string day = "CASE WHEN " + kFullTime + " THEN SUBSTRING(\"time\", 1, 10) ELSE '' END";
    return "SELECT " + g.First + ", " + g.Second + ", " + day +
           ", SUM(CASE WHEN outcome = 'passed' THEN 1 ELSE 0 END), SUM(CASE WHEN outcome = 'interrupted' THEN 1 "
           "ELSE 0 END), COUNT(*), MIN(\"time\"), MIN(CASE WHEN " + kFullTime + " THEN " + kMsOfDay + " - " +
           kBoardMs + " END), MAX(CASE WHEN " + kFullTime + " THEN " + kMsOfDay + " END) FROM vireo_records" +
           *condition + " GROUP BY " + g.First + (g.Second == "''" ? "" : ", " + g.Second) + ", " + day;
  };
  // The median of the passed boards' seconds: the middle one, or the mean
  // of the two middle ones, of each group, by their rank in it.
  const auto medianSql = [&](const SummaryGrouping& g) {
    const std::string second = g.Second == file ? "CASE WHEN " + sha + " = '' THEN " + file + " ELSE '' END" : g.Second;
    // A constant is no grouping (PostgreSQL refuses one in GROUP BY).
    const std::string partition = g.First + (g.Second == "''" ? "" : ", " + second);
    return "SELECT k1, k2, AVG(seconds) FROM (SELECT " + g.First + " AS k1, " + second +
           " AS k2, seconds, ROW_NUMBER() OVER (PARTITION BY " + partition +
           " ORDER BY seconds) AS n, COUNT(*) OVER (PARTITION BY " + partition +
           ") AS c FROM vireo_records" + *condition +
           " AND outcome = 'passed') ranked WHERE n = (c + 1) / 2 OR n = (c + 2) / 2 GROUP BY k1, k2";
  };
  // Each piece of work owns copies of what it needs (Connection::Run).
  const auto run = [&](const SummaryGrouping& g, std::vector<RecordGroup>& into) {
    const std::string counts = countsSql(g);
    const std::string medians = medianSql(g);
    into = connection_->Run("Cannot sum up board records in the database", false, [counts, medians, values, g,
                                                                                    file](odbc::Connection& odbc) {
      std::vector<RecordGroup> into;
      std::map<std::string, SummaryTally> groups;
      Statement select = odbc.Prepare(counts);
      for (std::size_t i = 0; i < values.size(); ++i) select.Text(static_cast<int>(i + 1), values[i]);
      select.Execute();
      while (select.Fetch()) {
        const std::string first = select.TextAt(1).value_or("");
        const std::string second = select.TextAt(2).value_or("");
        const std::string key = g.Second == file && first.empty() ? "\n" + second : first;
        SummaryTally& t = groups[key];
        t.Counts.Key = first;
        const int passed = static_cast<int>(select.IntegerAt(4).value_or(0));
        const int interrupted = static_cast<int>(select.IntegerAt(5).value_or(0));
        const int all = static_cast<int>(select.IntegerAt(6).value_or(0));
        t.Counts.Passed += passed;
        t.Counts.Interrupted += interrupted;
        t.Counts.Failed += all - passed - interrupted;
        const std::string firstTime = select.TextAt(7).value_or("");
        if (t.FirstTime.empty() || firstTime < t.FirstTime) {
          t.FirstTime = firstTime;
          t.Counts.File = second;
        }
        const std::optional<std::int64_t> dayMs = RecordTimeMilliseconds(select.TextAt(3).value_or(""));
        const std::optional<double> start = select.DoubleAt(8);
        const std::optional<double> end = select.DoubleAt(9);
        if (dayMs && start && end) {
          const std::int64_t s = *dayMs + static_cast<std::int64_t>(*start);
          const std::int64_t e = *dayMs + static_cast<std::int64_t>(*end);
          t.Counts.FirstStartMs = t.Counts.FirstStartMs ? std::min(*t.Counts.FirstStartMs, s) : s;
          t.Counts.LastEndMs = t.Counts.LastEndMs ? std::max(*t.Counts.LastEndMs, e) : e;
        }
      }
      Statement median = odbc.Prepare(medians);
      for (std::size_t i = 0; i < values.size(); ++i) median.Text(static_cast<int>(i + 1), values[i]);
      median.Execute();
      while (median.Fetch()) {
        const std::string first = median.TextAt(1).value_or("");
        const std::string second = median.TextAt(2).value_or("");
        const auto it = groups.find(g.Second == file && first.empty() ? "\n" + second : first);
        if (it != groups.end()) it->second.Counts.MedianPassedSeconds = median.DoubleAt(3);
      }
      std::vector<SummaryTally*> ordered;
      for (auto& [key, t] : groups) ordered.push_back(&t);
      // Packages in the order of their first records; stations and hours by name.
      if (g.Second == file) {
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const SummaryTally* a, const SummaryTally* b) { return a->FirstTime < b->FirstTime; });
      }
      for (const SummaryTally* t : ordered) into.push_back(GroupOfCounts(t->Counts, g.Hour && t->Counts.Key != "unknown"));
      return into;
    });
  };
  run(stations, summary.Stations);
  run(packages, summary.Packages);
  run(hours, summary.Hours);
  if (failures) {
    const std::string sql = "SELECT failure_kind, COUNT(*) FROM vireo_records" + *condition +
                            " AND failure_kind IS NOT NULL AND failure_kind <> '' GROUP BY failure_kind";
    summary.Failures = connection_->Run("Cannot sum up board records in the database", false,
                                        [sql, values](odbc::Connection& odbc) {
      Statement select = odbc.Prepare(sql);
      for (std::size_t i = 0; i < values.size(); ++i) select.Text(static_cast<int>(i + 1), values[i]);
      select.Execute();
      std::map<std::string, int> counts;
      while (select.Fetch()) counts[select.TextAt(1).value_or("")] += static_cast<int>(select.IntegerAt(2).value_or(0));
      // The known kinds in their order, then any other.
      std::vector<std::pair<std::string, int>> ordered;
      for (std::string_view kind : kFailureKinds) {
        const auto it = counts.find(std::string(kind));
        if (it == counts.end()) continue;
        ordered.emplace_back(it->first, it->second);
        counts.erase(it);
      }
      for (const auto& [kind, count] : counts) ordered.emplace_back(kind, count);
      return ordered;
    });
  }
  return summary;
}

std::optional<std::uint64_t> RecordDatabase::Reserve(const serials::SerialRequest& request,
                                                     const serials::SerialHolder& holder) {
  const std::string doing = "Cannot reserve a number of counter \"" + request.Counter + "\" in the database";
  const std::int64_t first = DatabaseNumber(request.First, doing);
  const std::int64_t last =
      request.Last ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                         *request.Last, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                   : std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> value;
  try {
    value = connection_->Run(doing, true, [=](odbc::Connection& odbc) -> std::optional<std::int64_t> {
        const std::string now = UtcTimestampNow();
        // The counter's row, locked until the commit: the reservations of
        // one counter take turns, whatever the stations.
        Statement lock = odbc.Prepare("UPDATE vireo_counters SET next_value = next_value WHERE name = ?");
        if (lock.Text(1, request.Counter).Execute() == 0) {
          try {
            odbc.Prepare("INSERT INTO vireo_counters (name, next_value, created_at) VALUES (?, ?, ?)")
                .Text(1, request.Counter)
                .Integer(2, first)
                .Text(3, now)
                .Execute();
          } catch (const odbc::Error& error) {
            // Another station made it first: lock theirs, from the start.
            if (UniqueViolationState(error.State())) throw Connection::Retry{};
            throw;
          }
        }
        // Asked again for the same board (the answer to the first time got
        // lost): the number it has.
        if (!request.RecordId.empty()) {
          Statement already = odbc.Prepare(
              "SELECT \"value\" FROM vireo_serials WHERE station = ? AND port = ? AND state = 'reserved' AND "
              "counter = ? AND record_id = ?");
          already.Text(1, holder.Station).Text(2, holder.Port).Text(3, request.Counter)
              .Text(4, DatabaseText(request.RecordId, 36))
              .Execute();
          std::optional<std::int64_t> given;
          if (already.Fetch()) given = already.IntegerAt(1);
          while (already.Fetch()) {
          }
          if (given) return given;
        }
        if (request.Reuse) {
          Statement freed = odbc.Prepare(
              "SELECT MIN(\"value\") FROM vireo_serials WHERE counter = ? AND state = 'free' AND \"value\" <= ?");
          freed.Text(1, request.Counter).Integer(2, last).Execute();
          std::optional<std::int64_t> lowest;
          if (freed.Fetch()) lowest = freed.IntegerAt(1);
          if (lowest) {
            const long long taken =
                odbc.Prepare("UPDATE vireo_serials SET state = 'reserved', station = ?, port = ?, record_id = ?, "
                             "reserved_at = ?, ended_at = NULL, machine_id = ? "
                             "WHERE counter = ? AND \"value\" = ? AND state = 'free'")
                    .Text(1, holder.Station)
                    .Text(2, holder.Port)
                    .Text(3, RecordIdOrNull(request.RecordId))
                    .Text(4, now)
                    .Text(5, DatabaseText(holder.MachineId, kMachineIdColumnSize))
                    .Text(6, request.Counter)
                    .Integer(7, *lowest)
                    .Execute();
            if (taken == 1) return lowest;
          }
        }
        Statement next = odbc.Prepare("SELECT next_value FROM vireo_counters WHERE name = ?");
        next.Text(1, request.Counter).Execute();
        std::optional<std::int64_t> candidate;
        if (next.Fetch()) candidate = next.IntegerAt(1);
        if (!candidate) throw Connection::Retry{};
        // A number handed out already (a counter made again by hand) is
        // never handed out twice: the counter goes on after the highest.
        Statement highest = odbc.Prepare("SELECT MAX(\"value\") FROM vireo_serials WHERE counter = ?");
        highest.Text(1, request.Counter).Execute();
        if (highest.Fetch()) {
          const std::optional<std::int64_t> used = highest.IntegerAt(1);
          if (used && *used >= *candidate) candidate = *used + 1;
        }
        if (*candidate > last || *candidate == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
        odbc.Prepare("UPDATE vireo_counters SET next_value = ? WHERE name = ?")
            .Integer(1, *candidate + 1)
            .Text(2, request.Counter)
            .Execute();
        odbc.Prepare("INSERT INTO vireo_serials (counter, \"value\", state, station, port, record_id, reserved_at, "
                     "ended_at, machine_id) VALUES (?, ?, 'reserved', ?, ?, ?, ?, NULL, ?)")
            .Text(1, request.Counter)
            .Integer(2, *candidate)
            .Text(3, holder.Station)
            .Text(4, holder.Port)
            .Text(5, RecordIdOrNull(request.RecordId))
            .Text(6, now)
            .Text(7, DatabaseText(holder.MachineId, kMachineIdColumnSize))
            .Execute();
        return candidate;
      });
  } catch (const DatabaseError& error) {
    if (error.State() != "55P03") throw;
    // Another station's transaction holds the counter's row: say which.
    std::string holder;
    try {
      holder = connection_->Run(doing, false, [counter = request.Counter](odbc::Connection& odbc) {
        return CounterHolderOf(odbc, counter);
      });
    } catch (const DatabaseError&) {
    }
    throw DatabaseError(DatabaseError::Kind::Unreachable,
                        doing + ": the counter is held by " + (holder.empty() ? "another station" : holder) +
                            " for more than " + std::to_string(kLockTimeoutSeconds) +
                            " s; its number waits until that station's transaction ends (the server ends one left "
                            "idle after " + std::to_string(kIdleInTransactionSeconds) + " s) (SQLSTATE 55P03)",
                        error.State());
  }
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

namespace {

// Ends the reservation of `number` in `state` ("committed", "voided",
// "free"). Done already in that state with that record: nothing to do.
void EndReservation(odbc::Connection& odbc, const serials::SerialNumber& number, std::int64_t value,
                    const std::string& recordId, const char* state) {
  const long long ended =
      odbc.Prepare("UPDATE vireo_serials SET state = ?, record_id = ?, ended_at = ? "
                   "WHERE counter = ? AND \"value\" = ? AND state = 'reserved' AND (record_id IS NULL OR record_id = ?)")
          .Text(1, std::string(state))
          .Text(2, RecordIdOrNull(recordId))
          .Text(3, UtcTimestampNow())
          .Text(4, number.Counter)
          .Integer(5, value)
          .Text(6, DatabaseText(recordId, 36))
          .Execute();
  if (ended == 1) return;
  Statement select = odbc.Prepare("SELECT state, record_id FROM vireo_serials WHERE counter = ? AND \"value\" = ?");
  select.Text(1, number.Counter).Integer(2, value).Execute();
  // What no retry changes is said as such (kEndedElsewhereState): the port
  // does not ask again for ever, and its number is settled as it stands.
  if (!select.Fetch()) throw odbc::Error(kEndedElsewhereState, "it was never reserved");
  const std::string now = select.TextAt(1).value_or(std::string());
  const std::string holder = select.TextAt(2).value_or(std::string());
  if (now == state && holder == recordId) return;
  // Freed for reuse before (an answer that got lost), and taken since by
  // another board's reservation: this one's end is done.
  if (std::string(state) == "free" && holder != recordId) return;
  throw odbc::Error(kEndedElsewhereState,
                    "it is not reserved but " + now + (holder.empty() ? "" : " (record " + holder + ")"));
}

}  // namespace

void RecordDatabase::Commit(const serials::SerialNumber& number, const std::string& recordId) {
  const std::string doing = "Cannot commit " + SerialNumberText(number) + " in the database";
  const std::int64_t value = DatabaseNumber(number.Value, doing);
  connection_->Run(doing, true, [=](odbc::Connection& odbc) {
    EndReservation(odbc, number, value, recordId, "committed");
    return true;
  });
}

void RecordDatabase::Void(const serials::SerialNumber& number, const std::string& recordId, bool reuse) {
  const std::string doing = "Cannot void " + SerialNumberText(number) + " in the database";
  const std::int64_t value = DatabaseNumber(number.Value, doing);
  connection_->Run(doing, true, [=](odbc::Connection& odbc) {
    EndReservation(odbc, number, value, recordId, reuse ? "free" : "voided");
    return true;
  });
}

// A reservation is this station's when its machine id is this station's, or
// it names none (one made before the machine id was kept: a host name's).
const std::string kThisMachine = "(machine_id = ? OR machine_id = '')";

std::vector<serials::SerialNumber> RecordDatabase::VoidAbandoned(const serials::SerialHolder& holder) {
  return VoidAbandoned(holder, {});
}

std::vector<serials::SerialNumber> RecordDatabase::VoidAbandoned(const serials::SerialHolder& holder,
                                                                 const std::set<std::string>& passedWaiting) {
  const std::string doing = "Cannot void the numbers left reserved for port " + holder.Port + " of station " +
                            holder.Station + " in the database";
  return connection_->Run(doing, true, [=](odbc::Connection& odbc) {
    Statement select = odbc.Prepare(
        "SELECT counter, \"value\", record_id FROM vireo_serials WHERE station = ? AND port = ? AND state = 'reserved' "
        "AND " + kThisMachine + " ORDER BY counter, \"value\"");
    select.Text(1, holder.Station).Text(2, holder.Port).Text(3, DatabaseText(holder.MachineId, kMachineIdColumnSize)).Execute();
    std::vector<std::pair<serials::SerialNumber, std::string>> held;  // with the board's record id
    while (select.Fetch()) {
      auto& [number, recordId] = held.emplace_back();
      number.Counter = select.TextAt(1).value_or(std::string());
      number.Value = static_cast<std::uint64_t>(select.IntegerAt(2).value_or(0));
      recordId = select.TextAt(3).value_or(std::string());
    }
    std::vector<serials::SerialNumber> voided;
    const std::string now = UtcTimestampNow();
    Statement update = odbc.Prepare(
        "UPDATE vireo_serials SET state = ?, ended_at = ? "
        "WHERE counter = ? AND \"value\" = ? AND station = ? AND port = ? AND state = 'reserved' AND " + kThisMachine);
    Statement outcome = odbc.Prepare("SELECT outcome FROM vireo_records WHERE record_id = ?");
    for (const auto& [number, recordId] : held) {
      // The run died after its board passed and its record was stored, but
      // before the number was committed: the board holds it.
      bool passed = !recordId.empty() && passedWaiting.contains(recordId);
      if (!passed && !recordId.empty()) {
        outcome.Text(1, recordId).Execute();
        passed = outcome.Fetch() && outcome.TextAt(1).value_or(std::string()) == "passed";
      }
      update.Text(1, std::string(passed ? "committed" : "voided"))
          .Text(2, now)
          .Text(3, number.Counter)
          .Integer(4, static_cast<std::int64_t>(number.Value))
          .Text(5, holder.Station)
          .Text(6, holder.Port)
          .Text(7, DatabaseText(holder.MachineId, kMachineIdColumnSize));
      if (update.Execute() == 1 && !passed) voided.push_back(number);
    }
    return voided;
  });
}

// --- The claims of the stations' ports -------------------------------------

std::optional<std::string> RecordDatabase::ClaimPort(const serials::SerialHolder& holder, const std::string& runId,
                                                     const std::function<void()>& pause) {
  const std::string doing = "Cannot claim port " + holder.Port + " of station " + holder.Station + " in the database";
  const std::string machine = DatabaseText(holder.MachineId, kMachineIdColumnSize);
  struct Claim {
    std::string RunId;
    std::int64_t Beat = 0;
  };
  const auto read = [&]() {
    return connection_->Run(doing, false, [&](odbc::Connection& odbc) -> std::optional<Claim> {
      Statement select =
          odbc.Prepare("SELECT run_id, beat FROM vireo_stations WHERE station = ? AND machine_id = ? AND port = ?");
      select.Text(1, holder.Station).Text(2, machine).Text(3, holder.Port).Execute();
      if (!select.Fetch()) return std::nullopt;
      return Claim{select.TextAt(1).value_or(std::string()), select.IntegerAt(2).value_or(0)};
    });
  };
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::optional<Claim> held = read();
    if (!held) {
      const bool inserted = connection_->Run(doing, false, [&](odbc::Connection& odbc) {
        try {
          odbc.Prepare("INSERT INTO vireo_stations (station, machine_id, port, run_id, beat) VALUES (?, ?, ?, ?, 0)")
              .Text(1, holder.Station)
              .Text(2, machine)
              .Text(3, holder.Port)
              .Text(4, runId)
              .Execute();
          return true;
        } catch (const odbc::Error& error) {
          if (UniqueViolationState(error.State())) return false;  // another run claimed it first: look again
          throw;
        }
      });
      if (inserted) return std::nullopt;
      continue;
    }
    if (held->RunId == runId) return std::nullopt;
    pause();
    const std::optional<Claim> now = read();
    if (!now) continue;
    if (now->RunId != held->RunId || now->Beat != held->Beat) {
      return "port " + holder.Port + " of station " + holder.Station + " (machine id " +
             (holder.MachineId.empty() ? std::string("none") : holder.MachineId) +
             ") is claimed by another run that is alive (its heartbeat in the database goes on): two PCs with one "
             "host name and one machine id (cloned from one image) would take each other's serial numbers for their "
             "own. Give this PC a machine id of its own (Linux: remove /etc/machine-id and run "
             "systemd-machine-id-setup; Windows: an image made with sysprep) or another host name";
    }
    // Its beat stood still: that run is dead, and this one takes the claim.
    const long long taken = connection_->Run(doing, false, [&](odbc::Connection& odbc) {
      return odbc.Prepare("UPDATE vireo_stations SET run_id = ?, beat = 0 WHERE station = ? AND machine_id = ? AND "
                          "port = ? AND run_id = ? AND beat = ?")
          .Text(1, runId)
          .Text(2, holder.Station)
          .Text(3, machine)
          .Text(4, holder.Port)
          .Text(5, held->RunId)
          .Integer(6, held->Beat)
          .Execute();
    });
    if (taken == 1) return std::nullopt;
  }
  throw DatabaseError(DatabaseError::Kind::Other, doing + ": lost the race for it 10 times in a row");
}

void RecordDatabase::BeatClaims(const std::string& runId) {
  connection_->Run("Cannot beat the station's claims in the database", false, [&](odbc::Connection& odbc) {
    return odbc.Prepare("UPDATE vireo_stations SET beat = beat + 1 WHERE run_id = ?").Text(1, runId).Execute();
  });
}

void RecordDatabase::ReleaseClaims(const std::string& runId) {
  connection_->Run("Cannot release the station's claims in the database", false, [&](odbc::Connection& odbc) {
    return odbc.Prepare("DELETE FROM vireo_stations WHERE run_id = ?").Text(1, runId).Execute();
  });
}

// --- The line view ------------------------------------------------------------

namespace {

// A time of the database's clock as the driver writes it ("2027-01-03
// 14:02:11.123", "2027-01-03 14:02:11.1230000", "2027-01-03 14:02:11") as
// milliseconds since 1970 and as ISO UTC; none when it is not such a text.
struct DatabaseTime {
  std::int64_t Milliseconds = 0;
  std::string Iso;
};

std::optional<DatabaseTime> ParseDatabaseTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char dash1 = 0, dash2 = 0, gap = 0, colon1 = 0, colon2 = 0;
  if (text.size() < 19) return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t digits) { return std::stoi(text.substr(at, digits)); };
  year = number(0, 4), month = number(5, 2), day = number(8, 2);
  hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  dash1 = text[4], dash2 = text[7], gap = text[10], colon1 = text[13], colon2 = text[16];
  if (dash1 != '-' || dash2 != '-' || (gap != ' ' && gap != 'T') || colon1 != ':' || colon2 != ':') return std::nullopt;
  int milliseconds = 0;
  if (text.size() > 20 && text[19] == '.') {
    std::string fraction;
    for (std::size_t i = 20; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) fraction += text[i];
    fraction = (fraction + "000").substr(0, 3);
    milliseconds = std::stoi(fraction);
  }
  // Days since 1970-01-01 of the proleptic Gregorian calendar.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yearOfEra = y - era * 400;
  const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
  DatabaseTime time;
  time.Milliseconds = ((days * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL + milliseconds;
  char iso[32];
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour, minute, second,
                milliseconds);
  time.Iso = iso;
  return time;
}

// An ISO UTC time of the line view's span as a time the database's clock
// compares with ("2027-01-03 06:00:00.000").
std::string DatabaseTimeText(const std::string& iso) {
  const std::optional<DatabaseTime> time = ParseDatabaseTime(iso);
  if (!time) throw DatabaseError(DatabaseError::Kind::Other, "\"" + DatabaseText(iso, 40) + "\" is no ISO 8601 time");
  std::string text = time->Iso.substr(0, 23);
  text[10] = ' ';
  return text;
}

const char* const kLifeColumns =
    "\"run_id\", \"station\", \"machine_id\", \"host\", \"command\", \"file\", \"file_sha256\", \"signature_key_id\", "
    "\"signature_comment\", \"operator\", \"tool_version\", \"ports\", \"passed\", \"failed\", \"interrupted\", "
    "\"shift_start\", \"started\", \"state\"";

}  // namespace

void RecordDatabase::ReportLife(const StationLife& life) {
  if (life.RunId.empty() || life.RunId.size() > 36) {
    throw DatabaseError(DatabaseError::Kind::Other, "A station's report without a run id cannot be stored");
  }
  const std::string ports = LifePortsJson(life.Ports, kLifePortsSize);
  connection_->Run("Cannot report the station's life to the database", false, [=](odbc::Connection& odbc) {
    const Dialect dialect = DialectOf(odbc);
    // Each value in the order of kLifeColumns after the run id.
    const auto bind = [&](Statement& statement, int first) {
      const std::vector<std::string> texts = {
          DatabaseText(life.Station, 255),      DatabaseText(life.MachineId, kMachineIdColumnSize),
          DatabaseText(life.Host, 255),         DatabaseText(life.Command, 32),
          DatabaseText(life.File, 2000),        DatabaseText(life.Sha256, 64),
          DatabaseText(life.SignerKeyId, 32),   DatabaseText(life.SignerComment, 2000),
          DatabaseText(life.Operator, 255),     DatabaseText(life.ToolVersion, 64),
          ports};
      int i = first;
      for (const std::string& text : texts) statement.Text(i++, text);
      for (int count : {life.Passed, life.Failed, life.Interrupted}) statement.Integer(i++, count);
      for (const std::string& text : {DatabaseText(life.ShiftStart, 32), DatabaseText(life.Started, 32),
                                      std::string(life.Ended ? "ended" : "running")}) {
        statement.Text(i++, text);
      }
      return i;
    };
    // Only this run writes its row: no other may make it between the two.
    Statement update = odbc.Prepare(
        "UPDATE vireo_station_life SET \"station\" = ?, \"machine_id\" = ?, \"host\" = ?, \"command\" = ?, "
        "\"file\" = ?, \"file_sha256\" = ?, \"signature_key_id\" = ?, \"signature_comment\" = ?, \"operator\" = ?, "
        "\"tool_version\" = ?, \"ports\" = ?, \"passed\" = ?, \"failed\" = ?, \"interrupted\" = ?, "
        "\"shift_start\" = ?, \"started\" = ?, \"state\" = ?, \"last_seen\" = " + dialect.NowUtc +
        " WHERE \"run_id\" = ?");
    const int last = bind(update, 1);
    update.Text(last, life.RunId);
    if (update.Execute() > 0) return true;
    Statement insert = odbc.Prepare(std::string("INSERT INTO vireo_station_life (") + kLifeColumns +
                                    ", \"last_seen\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
                                    dialect.NowUtc + ")");
    insert.Text(1, life.RunId);
    bind(insert, 2);
    insert.Execute();
    return true;
  });
}

LineRows RecordDatabase::ReadLineRows(const std::string& since, const std::string& until) {
  const std::string seenSince = DatabaseTimeText(since);
  DatabaseTimeText(until);  // an ISO time too
  const bool life = schemaVersion_ >= 3;
  const bool failures = ColumnsOfVersion(schemaVersion_) == DatabaseColumns().size();
  return connection_->Run("Cannot read the line from the database", false, [=](odbc::Connection& odbc) {
    LineRows rows;
    const Dialect dialect = DialectOf(odbc);
    std::optional<DatabaseTime> now;
    {
      Statement clock = odbc.Prepare("SELECT " + dialect.NowUtc);
      clock.Execute();
      if (clock.Fetch()) now = ParseDatabaseTime(clock.TextAt(1).value_or(std::string()));
      while (clock.Fetch()) {
      }
    }
    if (now) rows.Now = now->Iso;
    // The reports seen in the span, of runs started before its end.
    if (life) {
      Statement select = odbc.Prepare(std::string("SELECT ") + kLifeColumns +
                                      ", \"last_seen\" FROM vireo_station_life WHERE \"last_seen\" >= CAST(? AS " +
                                      dialect.Timestamp + ") AND \"started\" < ? ORDER BY \"last_seen\"");
      select.Text(1, seenSince).Text(2, until).Execute();
      while (select.Fetch()) {
        LifeRow& row = rows.Life.emplace_back();
        StationLife& l = row.Life;
        int i = 1;
        const auto text = [&] { return select.TextAt(i++).value_or(std::string()); };
        const auto integer = [&] { return static_cast<int>(select.IntegerAt(i++).value_or(0)); };
        l.RunId = text(), l.Station = text(), l.MachineId = text(), l.Host = text(), l.Command = text();
        l.File = text(), l.Sha256 = text(), l.SignerKeyId = text(), l.SignerComment = text();
        l.Operator = text(), l.ToolVersion = text();
        l.Ports = LifePortsOfJson(text());
        l.Passed = integer(), l.Failed = integer(), l.Interrupted = integer();
        l.ShiftStart = text(), l.Started = text();
        l.Ended = text() == "ended";
        const std::optional<DatabaseTime> seen = ParseDatabaseTime(text());
        if (seen) row.LastSeen = seen->Iso;
        if (seen && now) row.SecondsSinceSeen = static_cast<double>(now->Milliseconds - seen->Milliseconds) / 1000.0;
      }
    }
    // The counts: each station's and port's records by outcome.
    {
      Statement select = odbc.Prepare(
          "SELECT station, port, outcome, COUNT(*), MIN(\"time\"), MAX(\"time\"), MAX(tool_version) FROM vireo_records "
          "WHERE \"time\" >= ? AND \"time\" < ? GROUP BY station, port, outcome");
      select.Text(1, since).Text(2, until).Execute();
      while (select.Fetch()) {
        LineCountRow& row = rows.Counts.emplace_back();
        row.Station = select.TextAt(1).value_or(std::string());
        row.Port = select.TextAt(2).value_or(std::string());
        row.Outcome = select.TextAt(3).value_or(std::string());
        row.Count = select.IntegerAt(4).value_or(0);
        row.First = select.TextAt(5).value_or(std::string());
        row.Last = select.TextAt(6).value_or(std::string());
        row.ToolVersion = select.TextAt(7).value_or(std::string());
      }
    }
    // Boards per hour: the records by the hour their time falls in (the
    // first 13 characters of "2027-01-03T06:12:44.120Z").
    {
      Statement select = odbc.Prepare(
          "SELECT station, SUBSTRING(\"time\", 1, 13), outcome, COUNT(*) FROM vireo_records "
          "WHERE \"time\" >= ? AND \"time\" < ? GROUP BY station, SUBSTRING(\"time\", 1, 13), outcome");
      select.Text(1, since).Text(2, until).Execute();
      while (select.Fetch()) {
        LineHourRow& row = rows.Hours.emplace_back();
        row.Station = select.TextAt(1).value_or(std::string());
        row.Hour = select.TextAt(2).value_or(std::string()) + ":00:00.000Z";
        row.Outcome = select.TextAt(3).value_or(std::string());
        row.Count = select.IntegerAt(4).value_or(0);
      }
    }
    // Failures: by kind and attempts, which the view makes causes of.
    if (failures) {
      Statement select = odbc.Prepare(
          "SELECT station, failure_kind, failure_attempts, COUNT(*) FROM vireo_records "
          "WHERE \"time\" >= ? AND \"time\" < ? AND outcome = 'failed' GROUP BY station, failure_kind, failure_attempts");
      select.Text(1, since).Text(2, until).Execute();
      while (select.Fetch()) {
        LineFailureRow& row = rows.Failures.emplace_back();
        row.Station = select.TextAt(1).value_or(std::string());
        row.Kind = select.TextAt(2).value_or(std::string());
        row.Attempts = select.TextAt(3).value_or(std::string());
        row.Count = select.IntegerAt(4).value_or(0);
      }
    }
    return rows;
  });
}

std::vector<BoardRecord> RecordDatabase::QueryRecordId(const std::string& recordId) {
  const std::size_t columns = ColumnsOfVersion(schemaVersion_);
  const std::string sql = "SELECT " + DatabaseColumnList(columns) + " FROM vireo_records WHERE record_id = ?";
  return connection_->Run("Cannot read a board record from the database", false, [=](odbc::Connection& odbc) {
    Statement select = odbc.Prepare(sql);
    select.Text(1, DatabaseText(recordId, 64)).Execute();
    std::vector<BoardRecord> records;
    while (select.Fetch()) {
      BoardRecord& record = records.emplace_back();
      int index = 1;
      for (std::size_t i = 0; i < columns; ++i) ReadDatabaseColumn(select, index++, DatabaseColumns()[i], record);
    }
    return records;
  });
}

}  // namespace vireo::records
