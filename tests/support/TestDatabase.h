#pragma once

// A database of its own for a test, on the throwaway PostgreSQL server that
// the test command starts (scripts/throwaway-postgres.sh): VIREO_TEST_DB is
// the server's ODBC connection string, VIREO_TEST_DB_PASSWORD its password.
// Each TestDatabase is a new database on it, dropped at the end, so that
// tests run side by side; psql reads it back, apart from the code under test.

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace vireo::test {

// The value of `key` in an ODBC connection string ("Port=5433;..."), any case.
inline std::string ConnectionPart(const std::string& connection, const std::string& key) {
  std::size_t at = 0;
  while (at < connection.size()) {
    const std::size_t end = connection.find(';', at);
    const std::string part = connection.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::size_t equals = part.find('=');
    if (equals != std::string::npos) {
      std::string name = part.substr(0, equals);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string wanted = key;
      for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == wanted) return part.substr(equals + 1);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

class TestDatabase {
 public:
  // A server: its ODBC connection string and its password.
  struct Server {
    std::string Connection;
    std::string Password;
  };

  // A new database on the test command's server; none when no server was
  // started for the tests (the test is skipped).
  static std::optional<TestDatabase> Make() {
    const char* server = std::getenv("VIREO_TEST_DB");
    if (server == nullptr || *server == '\0') return std::nullopt;
    const char* password = std::getenv("VIREO_TEST_DB_PASSWORD");
    return On({server, password == nullptr ? "" : password});
  }
  // A new database on `server`.
  static std::optional<TestDatabase> On(const Server& server) {
    return TestDatabase(server.Connection, server.Password);
  }
  ~TestDatabase() {
    if (!name_.empty()) Psql(ConnectionPart(server_, "Database"), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  TestDatabase(TestDatabase&& other) noexcept
      : server_(std::move(other.server_)), password_(std::move(other.password_)), name_(std::move(other.name_)) {
    other.name_.clear();
  }
  TestDatabase& operator=(TestDatabase&&) = delete;

  // The ODBC connection string of this database, without its password.
  std::string Connection() const {
    std::string connection;
    std::size_t at = 0;
    while (at < server_.size()) {
      const std::size_t end = server_.find(';', at);
      const std::string part = server_.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!part.empty() && ConnectionPart(part, "Database").empty()) connection += part + ";";
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return connection + "Database=" + name_ + ";";
  }
  const std::string& Password() const { return password_; }
  const std::string& Name() const { return name_; }

  // The rows of `sql`, each its fields joined by "|"; empty on an error,
  // which `error` then holds.
  std::vector<std::string> Rows(const std::string& sql, std::string* error = nullptr) const {
    const ProgramRun run = Psql(name_, sql);
    if (run.Status != 0 && error != nullptr) *error = run.Err;
    return run.Status == 0 ? LinesOf(run.Out) : std::vector<std::string>{};
  }
  // The one value of `sql` ("" when none).
  std::string Value(const std::string& sql) const {
    const std::vector<std::string> rows = Rows(sql);
    return rows.empty() ? std::string() : rows.front();
  }

 private:
  TestDatabase(std::string server, std::string password) : server_(std::move(server)), password_(std::move(password)) {
    std::random_device random;
    name_ = "vireo_test_" + std::to_string(random()) + std::to_string(random() % 1000);
    const ProgramRun made = Psql(ConnectionPart(server_, "Database"), "CREATE DATABASE " + name_);
    if (made.Status != 0) name_.clear();
  }

  ProgramRun Psql(const std::string& database, const std::string& sql) const {
    return RunProgram("/usr/bin/env",
                      {"PGPASSWORD=" + password_, "PGCONNECT_TIMEOUT=5", "psql", "-X", "-q", "-At", "-v",
                       "ON_ERROR_STOP=1", "-h", ConnectionPart(server_, "Server"), "-p",
                       ConnectionPart(server_, "Port"), "-U", ConnectionPart(server_, "Uid"), "-d", database, "-c",
                       sql});
  }

  std::string server_;
  std::string password_;
  std::string name_;
};

}  // namespace vireo::test
