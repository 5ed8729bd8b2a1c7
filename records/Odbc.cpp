#include "records/Odbc.h"

#ifdef _WIN32
// The ODBC headers use the Windows types without including them; without
// its min and max macros, for the files built in one unit with this one.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <mutex>

namespace vireo::records::odbc {

namespace {

// Every diagnostic record of `handle`: the first one's SQLSTATE, all texts.
Error OdbcErrorOf(SQLSMALLINT type, SQLHANDLE handle, const std::string& fallback) {
  std::string state;
  std::string text;
  // Diagnostic records count from 1, and the loop reads 19 at most. A null handle has none, so the
  // fallback text is used.
  for (SQLSMALLINT record = 1; handle != SQL_NULL_HANDLE && record < 20; ++record) {
    SQLCHAR recordState[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc =
        SQLGetDiagRec(type, handle, record, recordState, &native, message, sizeof message, &length);
    // A message too long for the buffer arrives cut but NUL-terminated, with
    // SQL_SUCCESS_WITH_INFO, so that code is accepted too.
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    if (state.empty()) state = reinterpret_cast<const char*>(recordState);
    // One line: libpq's messages run over several, with tabs.
    std::string line;
    for (const char* c = reinterpret_cast<const char*>(message); *c != 0; ++c) {
      const bool blank = *c == '\n' || *c == '\r' || *c == '\t' || *c == ' ';
      // Drops leading blanks and all but the first of a run: "a\n\t b" becomes "a b".
      if (blank && (line.empty() || line.back() == ' ')) continue;
      line += blank ? ' ' : *c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) continue;
    if (!text.empty()) text += "; ";
    text += line;
  }
  if (state.empty()) state = "HY000";
  if (text.empty()) text = fallback;
  return Error(state, text);
}

// SQL_NO_DATA is no success here, so callers for whom it is a normal answer must test it before
// CheckOdbc.
bool OdbcSucceeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Call this straight after the ODBC call it checks: the next call on the same handle replaces the
// diagnostics it reads.
void CheckOdbc(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* call) {
  if (!OdbcSucceeded(rc)) throw OdbcErrorOf(type, handle, std::string(call) + " failed");
}

// One ODBC 3 environment for the process, made on first use and kept: the
// driver managers want it to outlive every connection.
SQLHENV SharedEnvironment() {
  // The set-up runs once even when it fails, since the lambda returns instead of throwing. The
  // failure text stays, and each later call throws it again until the process restarts.
  static std::once_flag once;
  static SQLHENV environment = SQL_NULL_HENV;
  static std::string failure;
  std::call_once(once, [] {
    if (!OdbcSucceeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment))) {
      failure = "SQLAllocHandle(SQL_HANDLE_ENV) failed: is an ODBC driver manager installed?";
      environment = SQL_NULL_HENV;
      return;
    }
    const SQLRETURN rc =
        SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!OdbcSucceeded(rc)) failure = OdbcErrorOf(SQL_HANDLE_ENV, environment, "SQLSetEnvAttr failed").what();
  });
  if (environment == SQL_NULL_HENV || !failure.empty()) throw Error("HY000", failure);
  return environment;
}

// psqlODBC is not safe to connect from two threads at once: its connect
// calls setlocale (freeing and copying the locale's name, process-wide), and
// two connects at once can corrupt the heap. A station connects from the
// record sender's thread and from the serial numbers' at the same moment, so
// every connect of the process takes this lock. A connect waits at most its
// login time-out, and so does the next one behind it.
std::mutex& DriverConnectLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// Defined here so that the header needs no ODBC types. A handle exists before its login succeeds,
// hence the separate flag that says whether there is anything to disconnect.
struct Connection::Handles {
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
};

Connection::Connection(const std::string& connection, int loginTimeoutSeconds, int queryTimeoutSeconds,
                       const std::atomic<bool>* abandoned)
    : handles_(std::make_unique<Handles>()), queryTimeoutSeconds_(queryTimeoutSeconds), abandoned_(abandoned) {
  SQLHENV environment = SharedEnvironment();
  CheckOdbc(SQLAllocHandle(SQL_HANDLE_DBC, environment, &handles_->dbc), SQL_HANDLE_ENV, environment,
        "SQLAllocHandle(SQL_HANDLE_DBC)");
  SQLSetConnectAttr(handles_->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeoutSeconds)), 0);
  std::vector<SQLCHAR> text(connection.begin(), connection.end());
  text.push_back(0);
  SQLCHAR out[1024];
  SQLSMALLINT outLength = 0;
  std::unique_lock connecting(DriverConnectLock());
  const SQLRETURN rc = SQLDriverConnect(handles_->dbc, nullptr, text.data(), SQL_NTS, out, sizeof out, &outLength,
                                        SQL_DRIVER_NOPROMPT);
  // The completed connection string holds the password: wiped, never kept.
  std::memset(out, 0, sizeof out);
  std::fill(text.begin(), text.end(), SQLCHAR{0});
  connecting.unlock();
  if (!OdbcSucceeded(rc)) {
    Error error = OdbcErrorOf(SQL_HANDLE_DBC, handles_->dbc, "SQLDriverConnect failed");
    SQLFreeHandle(SQL_HANDLE_DBC, handles_->dbc);
    handles_->dbc = SQL_NULL_HDBC;
    throw error;
  }
  handles_->connected = true;
}

Connection::~Connection() {
  if (!handles_ || handles_->dbc == SQL_NULL_HDBC) return;
  // The order matters: ODBC refuses to disconnect while a transaction is open, and to free a
  // handle that is still connected.
  Rollback();
  if (handles_->connected) SQLDisconnect(handles_->dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, handles_->dbc);
}

void Connection::CheckNotAbandoned() const {
  if (abandoned_ != nullptr && abandoned_->load()) {
    throw Error("08S01", "the connection was given up: the database did not answer in time");
  }
}

std::string Connection::ServerName() {
  CheckNotAbandoned();
  SQLCHAR name[128] = {};
  SQLSMALLINT length = 0;
  if (!OdbcSucceeded(SQLGetInfo(handles_->dbc, SQL_DBMS_NAME, name, sizeof name, &length))) return {};
  return reinterpret_cast<const char*>(name);
}

// A driver that cannot answer counts as not dead, so false is no proof of a working link.
bool Connection::Dead() noexcept {
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc = SQLGetConnectAttr(handles_->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return OdbcSucceeded(rc) && dead == SQL_CD_TRUE;
}

void Connection::Begin() {
  CheckNotAbandoned();
  if (inTransaction_) return;
  CheckOdbc(SQLSetConnectAttr(handles_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
        SQL_HANDLE_DBC, handles_->dbc, "SQLSetConnectAttr(SQL_ATTR_AUTOCOMMIT)");
  inTransaction_ = true;
}

void Connection::EndTransaction(bool commit) {
  // A connection given up ends nothing: its server drops the transaction
  // when the connection goes.
  CheckNotAbandoned();
  const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, handles_->dbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
  std::optional<Error> failure;
  if (!OdbcSucceeded(rc)) failure = OdbcErrorOf(SQL_HANDLE_DBC, handles_->dbc, "SQLEndTran failed");
  // Back to auto-commit whatever the outcome, so that the next statement
  // does not run in a transaction left open by a failed commit.
  SQLSetConnectAttr(handles_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  inTransaction_ = false;
  if (failure) throw *failure;
}

void Connection::Commit() {
  if (inTransaction_) EndTransaction(true);
}

void Connection::Rollback() noexcept {
  if (!inTransaction_) return;
  try {
    EndTransaction(false);
  } catch (const Error&) {
    // The connection is gone, and the server has dropped the transaction with it.
  }
}

Statement Connection::Prepare(const std::string& sql) {
  CheckNotAbandoned();
  SQLHSTMT statement = SQL_NULL_HSTMT;
  CheckOdbc(SQLAllocHandle(SQL_HANDLE_STMT, handles_->dbc, &statement), SQL_HANDLE_DBC, handles_->dbc,
        "SQLAllocHandle(SQL_HANDLE_STMT)");
  Statement prepared(statement, sql, this);
  if (queryTimeoutSeconds_ > 0) {
    CheckOdbc(SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT,
                         reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(queryTimeoutSeconds_)), 0),
          SQL_HANDLE_STMT, statement, "SQLSetStmtAttr(SQL_ATTR_QUERY_TIMEOUT)");
  }
  std::vector<SQLCHAR> text(sql.begin(), sql.end());
  text.push_back(0);
  CheckOdbc(SQLPrepare(statement, text.data(), SQL_NTS), SQL_HANDLE_STMT, statement, "SQLPrepare");
  return prepared;
}

// One value as the driver reads it. SQLBindParameter keeps pointers to these fields until
// SQLExecute, so they must not move in between.
struct Statement::Parameter {
  enum class Kind { Unset, Text, Integer, Double } kind = Kind::Unset;
  std::string text;
  SQLBIGINT integer = 0;
  double real = 0;
  SQLLEN indicator = SQL_NULL_DATA;
};

Statement::Statement(void* handle, std::string sql, const Connection* connection)
    : handle_(handle), connection_(connection), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : handle_(other.handle_), connection_(other.connection_), sql_(std::move(other.sql_)), parameters_(std::move(other.parameters_)),
      open_(other.open_), columns_(other.columns_) {
  other.handle_ = nullptr;
}

Statement::~Statement() {
  if (handle_ != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, handle_);
}

// Setting parameter 3 first grows the list to three and leaves 1 and 2 Unset. Growth can move the
// elements, which is why binding waits until Execute.
Statement::Parameter& Statement::At(int index) {
  if (index < 1) throw Error("07009", "parameter number " + std::to_string(index) + " in: " + sql_);
  if (parameters_.size() < static_cast<std::size_t>(index)) parameters_.resize(static_cast<std::size_t>(index));
  return parameters_[static_cast<std::size_t>(index - 1)];
}

Statement& Statement::Text(int index, const std::optional<std::string>& value) {
  Parameter& parameter = At(index);
  parameter.kind = Parameter::Kind::Text;
  parameter.text = value.value_or(std::string());
  // The indicator keeps an empty text (0) apart from NULL (SQL_NULL_DATA); parameter.text is empty
  // in both cases.
  parameter.indicator = value ? static_cast<SQLLEN>(value->size()) : SQL_NULL_DATA;
  return *this;
}

Statement& Statement::Integer(int index, std::optional<std::int64_t> value) {
  Parameter& parameter = At(index);
  parameter.kind = Parameter::Kind::Integer;
  parameter.integer = value.value_or(0);
  // ODBC ignores the length of fixed-size types, so 0 here only means "not NULL".
  parameter.indicator = value ? 0 : SQL_NULL_DATA;
  return *this;
}

Statement& Statement::Double(int index, std::optional<double> value) {
  Parameter& parameter = At(index);
  parameter.kind = Parameter::Kind::Double;
  parameter.real = value.value_or(0.0);
  parameter.indicator = value ? 0 : SQL_NULL_DATA;
  return *this;
}

long long Statement::Execute() {
  connection_->CheckNotAbandoned();
  SQLHSTMT statement = handle_;
  if (open_) {
    SQLFreeStmt(statement, SQL_CLOSE);
    open_ = false;
  }
  SQLFreeStmt(statement, SQL_RESET_PARAMS);
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    Parameter& parameter = parameters_[i];
    const auto number = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc = SQL_ERROR;
    switch (parameter.kind) {
      case Parameter::Kind::Unset:
        throw Error("07002", "parameter " + std::to_string(i + 1) + " was not set in: " + sql_);
      case Parameter::Kind::Text:
        // The column size is the text's length (at least 1: some drivers
        // refuse 0); the buffer is never written to.
        rc = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                              parameter.text.empty() ? 1 : parameter.text.size(), 0, parameter.text.data(),
                              static_cast<SQLLEN>(parameter.text.size()), &parameter.indicator);
        break;
      case Parameter::Kind::Integer:
        rc = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                              &parameter.integer, 0, &parameter.indicator);
        break;
      case Parameter::Kind::Double:
        rc = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &parameter.real,
                              0, &parameter.indicator);
        break;
    }
    CheckOdbc(rc, SQL_HANDLE_STMT, statement, "SQLBindParameter");
  }
  const SQLRETURN rc = SQLExecute(statement);
  // An UPDATE or DELETE that touched no row answers SQL_NO_DATA.
  if (rc == SQL_NO_DATA) return 0;
  CheckOdbc(rc, SQL_HANDLE_STMT, statement, "SQLExecute");
  SQLSMALLINT columns = 0;
  SQLNumResultCols(statement, &columns);
  columns_ = columns;
  if (columns > 0) {
    open_ = true;
    return -1;
  }
  SQLLEN rows = -1;
  SQLRowCount(statement, &rows);
  return rows;
}

bool Statement::Fetch() {
  if (!open_) return false;
  connection_->CheckNotAbandoned();
  const SQLRETURN rc = SQLFetch(handle_);
  if (rc == SQL_NO_DATA) {
    SQLFreeStmt(handle_, SQL_CLOSE);
    open_ = false;
    return false;
  }
  CheckOdbc(rc, SQL_HANDLE_STMT, handle_, "SQLFetch");
  return true;
}

// Read each column once per row: after a complete read the driver answers SQL_NO_DATA, which gives
// an empty text here.
std::optional<std::string> Statement::TextAt(int column) {
  // Read in pieces: SQLGetData hands out a long text a buffer at a time,
  // each piece ending in a NUL that is not part of the text.
  std::string value;
  char buffer[1024];
  for (;;) {
    SQLLEN length = 0;
    const SQLRETURN rc =
        SQLGetData(handle_, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buffer, sizeof buffer, &length);
    if (rc == SQL_NO_DATA) break;
    CheckOdbc(rc, SQL_HANDLE_STMT, handle_, "SQLGetData");
    if (length == SQL_NULL_DATA) return std::nullopt;
    // `length` is what was left before this call. A text of 2500 bytes reports 2500, 1477 and 454,
    // and adds 1023, 1023 and 454 bytes. One of 1023 bytes fits with its NUL in a single call.
    if (rc == SQL_SUCCESS_WITH_INFO && (length == SQL_NO_TOTAL || length >= static_cast<SQLLEN>(sizeof buffer))) {
      value.append(buffer, sizeof buffer - 1);  // truncated: more to come
      continue;
    }
    value.append(buffer, static_cast<std::size_t>(length));
    break;
  }
  return value;
}

std::optional<std::int64_t> Statement::IntegerAt(int column) {
  SQLBIGINT value = 0;
  SQLLEN length = 0;
  CheckOdbc(SQLGetData(handle_, static_cast<SQLUSMALLINT>(column), SQL_C_SBIGINT, &value, 0, &length), SQL_HANDLE_STMT,
        handle_, "SQLGetData");
  // NULL shows in `length` alone. MAX over no rows, for example, yields one row holding NULL,
  // which must not pass for a stored 0.
  if (length == SQL_NULL_DATA) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<double> Statement::DoubleAt(int column) {
  double value = 0;
  SQLLEN length = 0;
  CheckOdbc(SQLGetData(handle_, static_cast<SQLUSMALLINT>(column), SQL_C_DOUBLE, &value, 0, &length), SQL_HANDLE_STMT,
        handle_, "SQLGetData");
  // As in IntegerAt, only `length` tells NULL from a stored 0.
  if (length == SQL_NULL_DATA) return std::nullopt;
  return value;
}

}  // namespace vireo::records::odbc
