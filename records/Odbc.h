#pragma once

// The few ODBC calls the record database makes, behind handles that free
// themselves: a connection (SQLDriverConnect), statements prepared with bound
// parameters, rows read column by column, transactions. Nothing here knows a
// table; RecordDatabase.cpp holds every piece of SQL. Private to records/.
//
// Text goes to the driver as SQL_C_CHAR in UTF-8, as the program holds it:
// unixODBC's drivers take it so in a C or UTF-8 locale. (A Windows driver
// reads SQL_C_CHAR in the system's ANSI code page: text beyond ASCII would
// need SQL_C_WCHAR there.)

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vireo::records::odbc {

// What the driver (or the driver manager) said: the SQLSTATE of its first
// diagnostic record and the text of every record.
class Error : public std::runtime_error {
 public:
  Error(std::string state, const std::string& text) : std::runtime_error(text), state_(std::move(state)) {}
  // Five characters ("08001"); "HY000" when the driver gave none.
  const std::string& State() const { return state_; }

 private:
  std::string state_;
};

class Statement;

// One connection, in auto-commit mode until Begin.
class Connection {
 public:
  // SQLDriverConnect with `connection` as it stands (no prompt), waiting at
  // most `loginTimeoutSeconds` for the server; each statement then waits at
  // most `queryTimeoutSeconds` (0: no limit) for its answer, a lock that
  // another connection holds included. Throws Error. Once `abandoned` (when
  // given) is set, by any thread, every call but Rollback throws Error
  // (08S01) without a word to the server: a caller that stopped waiting for
  // an answer left this connection, and what it was doing, to nobody.
  Connection(const std::string& connection, int loginTimeoutSeconds, int queryTimeoutSeconds = 0,
             const std::atomic<bool>* abandoned = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A transaction: auto-commit off until Commit or Rollback. Throw Error.
  void Begin();
  void Commit();
  // Never throws: a connection that is gone has nothing to roll back.
  void Rollback() noexcept;

  // Whether the driver knows the server has gone (SQL_ATTR_CONNECTION_DEAD).
  bool Dead() noexcept;

  // Prepares `sql`, whose values are all parameters ("?"). Throws Error.
  Statement Prepare(const std::string& sql);

  // The server's product name, as the driver tells it ("PostgreSQL",
  // "Microsoft SQL Server"); empty when it does not.
  std::string ServerName();

 private:
  friend class Statement;
  void CheckNotAbandoned() const;
  void EndTransaction(bool commit);
  struct Handles;
  std::unique_ptr<Handles> handles_;
  int queryTimeoutSeconds_ = 0;
  bool inTransaction_ = false;
  const std::atomic<bool>* abandoned_ = nullptr;
};

// A prepared statement. Parameters are numbered from 1, in the order of the
// SQL's "?"; set them all, then Execute (again, with new values, as often as
// needed). Columns are numbered from 1 too.
class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters: text (none: NULL), integers, doubles.
  Statement& Text(int index, const std::optional<std::string>& value);
  Statement& Integer(int index, std::optional<std::int64_t> value);
  Statement& Double(int index, std::optional<double> value);

  // Runs it; returns the rows it changed (-1 when the driver does not say,
  // as for a SELECT). Throws Error.
  long long Execute();

  // How many columns the last Execute's rows have (0: none, not a SELECT).
  int Columns() const { return columns_; }

  // The next row of a SELECT; false after the last. Throws Error.
  bool Fetch();
  // A column of the current row; none when NULL. Throw Error.
  std::optional<std::string> TextAt(int column);
  std::optional<std::int64_t> IntegerAt(int column);
  std::optional<double> DoubleAt(int column);

 private:
  friend class Connection;
  struct Parameter;
  Statement(void* handle, std::string sql, const Connection* connection);
  Parameter& At(int index);
  void* handle_ = nullptr;  // SQLHSTMT
  const Connection* connection_ = nullptr;
  std::string sql_;
  std::vector<Parameter> parameters_;
  bool open_ = false;  // a result set to close before the next Execute
  int columns_ = 0;
};

}  // namespace vireo::records::odbc
