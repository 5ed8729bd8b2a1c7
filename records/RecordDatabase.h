#pragma once

// The line's database of board records and serial counters, over ODBC
// (unixODBC on Linux, the system's ODBC on Windows): every station of a line
// stores its records there, and takes its boards' serial numbers from there.
// Parameters only, never a value in the SQL's text; the SQL is portable
// between PostgreSQL and SQL Server.
//
// Tables (the schema's version is in vireo_schema):
//   vireo_schema    version
//   vireo_records   one row a board record: record_id (the key) and every
//                   field of the board log
//   vireo_counters  one row a serial counter: its next number
//   vireo_serials   one row a number handed out: counter, value (the key),
//                   state (reserved, committed, voided, free), the holder
//                   (station, port), the record id, times

#include <memory>
#include <stdexcept>
#include <atomic>
#include <string>
#include <vector>

#include "base/BoardLog.h"
#include "records/RecordFilter.h"
#include "serials/SerialStore.h"

namespace vireo::records {

// The schema version this program writes. Version 2 adds the failure's
// columns (failure_kind, failure_region, failure_page, failure_attempts) to
// vireo_records; a database of version 1 is still written and read, without
// them, until `db init` brings it up to version 2.
inline constexpr int kSchemaVersion = 2;

// Why the database could not do what was asked. The text says what was being
// done and the driver's reason (with its SQLSTATE), never the password.
class DatabaseError : public serials::SerialStoreError {
 public:
  enum class Kind {
    Unreachable,    // no connection: the server is down, unknown or does not answer
    WrongAddress,   // the connection string names no installed driver or data source, or no database
    Login,          // the server refused the user or password
    SchemaMissing,  // no tables yet: `vireo-boot db init`
    SchemaTooNew,   // made by a newer vireo-boot: this one does not touch it
    Other,
  };
  DatabaseError(Kind kind, const std::string& what) : serials::SerialStoreError(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Where the database is: an ODBC connection string ("Driver={PostgreSQL
// Unicode};Server=...;Database=...;Uid=...") or "DSN=NAME", and the password,
// kept apart from it (the settings file's [Database] Password=, or the
// environment's VIREO_DB_PASSWORD) and added as PWD only when connecting.
struct DatabaseAddress {
  std::string Connection;
  std::string Password;
  // The longest wait for one statement's answer, a row that another
  // station's transaction holds locked included; then Unreachable.
  int AnswerTimeoutSeconds = 30;
};

// The connection string with every password in it (PWD=..., Password=...)
// replaced by "***": the only form that may be shown.
std::string ShownConnection(const std::string& connection);

class RecordDatabase final : public serials::SerialStore {
 public:
  // Connects (waiting at most 5 s for the server). Throws DatabaseError
  // (Unreachable, Login, Other). The calls below may come from several
  // threads: they take turns on the one connection. A call that finds the
  // connection lost throws Unreachable; the next one connects again.
  static std::unique_ptr<RecordDatabase> Connect(const DatabaseAddress& address);
  ~RecordDatabase() override;

  // Creates the tables, or brings an older schema up to this program's
  // version; does nothing on a schema that is up to date. Returns the version
  // found before (0: none). Throws DatabaseError (SchemaTooNew, ...).
  int Initialise();

  // Checks that the schema is this program's version, or version 1 (then the
  // records go in and come out without their failure). Throws DatabaseError
  // (SchemaMissing, SchemaTooNew, ...).
  void CheckSchema();

  // Stores `record` (its RecordId set) once: a record whose id is already
  // there is left as it is, and counts as stored. Throws DatabaseError.
  void Insert(const BoardRecord& record);

  // The records that pass `filter`, oldest first. Throws DatabaseError.
  std::vector<BoardRecord> Query(const RecordFilter& filter);

  // serials::SerialStore, each one transaction.
  std::optional<std::uint64_t> Reserve(const serials::SerialRequest& request,
                                       const serials::SerialHolder& holder) override;
  void Commit(const serials::SerialNumber& number, const std::string& recordId) override;
  void Void(const serials::SerialNumber& number, const std::string& recordId, bool reuse) override;
  std::vector<serials::SerialNumber> VoidAbandoned(const serials::SerialHolder& holder) override;

 private:
  class Connection;
  explicit RecordDatabase(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
  // The schema version found by CheckSchema or made by Initialise; the
  // record's columns follow it.
  std::atomic<int> schemaVersion_{kSchemaVersion};
};

}  // namespace vireo::records
