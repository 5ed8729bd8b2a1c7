#pragma once

#include <functional>
#include <optional>
#include <string>

#include "records/RecordDatabase.h"

#include "upgrade/CommandContext.h"

// The window's board log: when the settings file names one (section [Log],
// File=; Operator= for who runs the line, else the login name), every
// Upgrade and Send fonts that reaches the device appends the same record as
// `vireo-boot --log` (base/BoardLog.h). With a database ([Database]
// Connection=, its password from Password= or the environment's
// VIREO_DB_PASSWORD), the log is the journal (the default journal when [Log]
// names none) and each record then goes to the database, as the command
// line's do; one that cannot go waits in the journal for the next board. The
// window is otherwise unchanged.

namespace form {

struct TLogSettings {
  std::string File;      // empty: no board log
  std::string Operator;  // empty: the login name
  std::optional<vireo::records::DatabaseAddress> Database;  // none: no database
};

// Section [Log] of the settings file; a file that cannot be read names no log.
TLogSettings ReadLogSettings(const std::string& settingsFileName);

// Runs the window's commands with their board records.
class TBoardLogger {
 public:
  explicit TBoardLogger(TLogSettings settings = {}) : settings_(std::move(settings)) {}

  // Runs `command` on `ctx`. Without a log it is just that. With one, the log
  // is opened first: one that cannot be opened is said in the message log
  // and nothing runs, so that no board is upgraded without its record. The
  // command then runs through a host that gathers the board's facts, and its
  // record is appended when it reached the device (not after a cancelled
  // dialog or a refused file); a record that cannot be written is said in
  // the message log. Boards are counted from 1 for the window's life.
  void Run(vireo::CommandContext& ctx, const char* commandName,
           const std::function<vireo::CommandResult(vireo::CommandContext&)>& command);

  int Boards() const { return boards_; }

 private:
  TLogSettings settings_;
  int boards_ = 0;
};

}  // namespace form
