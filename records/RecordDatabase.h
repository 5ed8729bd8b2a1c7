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
//   vireo_stations  one row a claimed port of a run that takes serial numbers
//   vireo_station_life  one row a station's run: what it runs, its ports and
//                   counts of the shift, and when it last said so (the
//                   database's own clock); see records/LineView.h

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <functional>
#include <atomic>
#include <string>
#include <vector>

#include "base/BoardLog.h"
#include "records/LineView.h"
#include "records/RecordFilter.h"
#include "serials/SerialStore.h"

namespace vireo::records {

// The schema version this program writes. Version 2 adds the station's
// machine id (vireo_records, vireo_serials), the stations' claims
// (vireo_stations) and the failure's columns (failure_kind, failure_region,
// failure_page, failure_attempts) to vireo_records; a database of version 1
// is refused until `db init` brings it up to date, in place. Version 3 adds
// the stations' reports of their life (vireo_station_life) and the records'
// indexes by station and by serial number, nothing that a program of
// version 2 reads or writes: its tables say so (below), and vireo-boot of
// version 2 keeps working on them as on its own.
inline constexpr int kSchemaVersion = 3;

// vireo_schema keeps two numbers: `version`, the oldest schema version a
// program must know to use the tables (what a program of version 2 reads,
// and refuses when it is newer than its own), and `full_version`, the
// tables' own version (none before version 3: then `version`). A version
// that only adds what older programs may ignore keeps `version` where it
// was; so does this one, at kCompatibleSchemaVersion, and it uses tables of
// a newer full version whose `version` it knows, leaving their additions
// alone.
inline constexpr int kCompatibleSchemaVersion = 2;

// Why the database could not do what was asked. The text says what was being
// done and the driver's reason (with its SQLSTATE), never the password.
// The state of this program's own (not the driver's) for a serial number's
// reservation that was ended otherwise than asked, or never made: asking
// again can never change it.
inline constexpr const char* kEndedElsewhereState = "VB001";

class DatabaseError : public serials::SerialStoreError {
 public:
  enum class Kind {
    Unreachable,    // no connection: the server is down, unknown or does not answer
    WrongAddress,   // the connection string names no installed driver or data source, or no database
    Login,          // the server refused the user or password
    SchemaMissing,  // no tables yet: `vireo-boot db init`
    SchemaTooNew,   // made by a newer vireo-boot: this one does not touch it
    NotAllowed,     // the user may not write the tables (SQLSTATE 42501): a read-only user
    Other,
  };
  // Lasting (serials::SerialStoreError::Lasting) when the user may not
  // write, or the server refused the values themselves (SQLSTATE class 22, a
  // value too long or not in the column's encoding; 42, a name or right the
  // statement lacks; 25006, a read-only transaction; 0A, not supported).
  DatabaseError(Kind kind, const std::string& what, std::string state = {})
      : serials::SerialStoreError(what, IsLasting(kind, state)), kind_(kind), state_(std::move(state)) {}
  Kind kind() const { return kind_; }
  // The driver's SQLSTATE ("55P03"); empty when the driver gave none.
  const std::string& State() const { return state_; }

 private:
  static bool IsLasting(Kind kind, const std::string& state) {
    if (kind == Kind::NotAllowed) return true;
    if (kind != Kind::Other) return false;
    return state.rfind("22", 0) == 0 || state.rfind("42", 0) == 0 || state == "25006" || state.rfind("0A", 0) == 0 ||
           state == kEndedElsewhereState;
  }
  Kind kind_;
  std::string state_;
};

// Where the database is: an ODBC connection string ("Driver={PostgreSQL
// Unicode};Server=...;Database=...;Uid=...") or "DSN=NAME", and the password,
// kept apart from it (the settings file's [Database] Password=, or the
// environment's VIREO_DB_PASSWORD) and added as PWD only when connecting.
struct DatabaseAddress {
  std::string Connection;
  std::string Password;
  // The longest wait for one statement's answer (the server's own
  // statement time-out); this program waits for the server 5 s more at most,
  // whatever the server and the network do, then counts the database as
  // unreachable and drops the connection. A row that another station's
  // transaction holds locked is waited for 5 s at most (lock_timeout).
  int AnswerTimeoutSeconds = 30;
  // Whether the run is stopping (Ctrl-C, SIGTERM): a call waiting for the
  // server then waits 2 s more at most. None: never.
  std::function<bool()> Stopped = nullptr;
};

// The connection string with every password in it (PWD=..., Password=...)
// replaced by "***": the only form that may be shown.
std::string ShownConnection(const std::string& connection);

// Why a reservation of `request` for `holder` could never be stored, what
// no retry mends (a number beyond BIGINT, a counter, station or port name
// longer than its column or not UTF-8); empty when it could.
std::string SerialRequestProblem(const serials::SerialRequest& request, const serials::SerialHolder& holder);

// Whether the connection string names a password of its own (PWD=...,
// Password=..., any case).
bool ConnectionNamesPassword(const std::string& connection);

class RecordDatabase final : public serials::SerialStore {
 public:
  // Connects (waiting at most 5 s for the server). Throws DatabaseError
  // (Unreachable, Login, Other). The calls below may come from several
  // threads: they take turns on the one connection. A call that finds the
  // connection lost, or gets no answer within the address's limit (a server
  // stopped, a network that drops packets), throws Unreachable; the next one
  // connects again. Each connection ends a transaction left idle for 10 s
  // (a station whose link died in the middle of one), and on PostgreSQL
  // names its station (application_name), so that a station that waits for
  // a counter can say which one holds it.
  static std::unique_ptr<RecordDatabase> Connect(const DatabaseAddress& address);
  ~RecordDatabase() override;

  // What tells this connection's calls that the run is stopping, from now
  // on (DatabaseAddress::Stopped).
  void SetStopped(std::function<bool()> stopped);

  // Creates the tables, or brings an older schema up to this program's
  // version; does nothing on a schema that is up to date. Returns the version
  // found before (0: none). Throws DatabaseError (SchemaTooNew, ...).
  int Initialise();

  // Checks that the schema is this program's version, or version 1 (then the
  // records go in and come out without their failure). Throws DatabaseError
  // (SchemaMissing, SchemaTooNew, ...).
  void CheckSchema();

  // Checks that the user may write every table a station writes: each
  // write made in a transaction that is then rolled back, so nothing
  // changes. Throws DatabaseError (NotAllowed, ...).
  void CheckWritable();

  // Stores `record` (its RecordId set) once: a record whose id is already
  // there is left as it is, and counts as stored. Throws DatabaseError.
  void Insert(const BoardRecord& record);

  // The records that pass `filter`, oldest first. Throws DatabaseError.
  std::vector<BoardRecord> Query(const RecordFilter& filter);

  // --- The line view (records/LineView.h) ---
  // The station's report of its life: its row (by RunId) made or brought
  // up to date, last_seen made the database's now. Throws DatabaseError.
  void ReportLife(const StationLife& life);
  // What the line view reads of a span, one query a part, each bounded to
  // the span (the records by their time index, the reports by last_seen).
  // Throws DatabaseError.
  LineRows ReadLineRows(const std::string& since, const std::string& until);
  // The record of that id, none or one. Throws DatabaseError.
  std::vector<BoardRecord> QueryRecordId(const std::string& recordId);
  // The schema version the tables were found of (CheckSchema, Initialise).
  int SchemaVersionFound() const { return schemaVersion_; }

  // serials::SerialStore, each one transaction.
  std::optional<std::uint64_t> Reserve(const serials::SerialRequest& request,
                                       const serials::SerialHolder& holder) override;
  void Commit(const serials::SerialNumber& number, const std::string& recordId) override;
  void Void(const serials::SerialNumber& number, const std::string& recordId, bool reuse) override;
  std::vector<serials::SerialNumber> VoidAbandoned(const serials::SerialHolder& holder) override;
  // The same, where `passedWaiting` holds the record ids of passed boards'
  // records not in the database yet (waiting in the journal): a number
  // reserved under one of them is committed, not voided.
  std::vector<serials::SerialNumber> VoidAbandoned(const serials::SerialHolder& holder,
                                                   const std::set<std::string>& passedWaiting);

  // --- The claims of the stations' ports (vireo_stations) ---
  // A run that takes serial numbers claims each of its ports under its
  // holder (host name, machine id, port) and its own run id, and beats the
  // claim (a number that goes up) every few seconds while it runs. Two runs
  // never hold one claim: a claim held by another run is taken over only
  // when its beat stood still over `pause` (that run is dead); one whose
  // beat went on is a live station of the same identity (a PC cloned from
  // this one's image, machine id and all), and the claim is refused.
  // Returns the reason it was refused, none when claimed. Throws
  // DatabaseError.
  std::optional<std::string> ClaimPort(const serials::SerialHolder& holder, const std::string& runId,
                                       const std::function<void()>& pause);
  // Beats every claim of `runId`; removes them. Throw DatabaseError.
  void BeatClaims(const std::string& runId);
  void ReleaseClaims(const std::string& runId);

 private:
  class Connection;
  explicit RecordDatabase(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
  // The schema version found by CheckSchema or made by Initialise; the
  // record's columns follow it.
  std::atomic<int> schemaVersion_{kSchemaVersion};
};

}  // namespace vireo::records
