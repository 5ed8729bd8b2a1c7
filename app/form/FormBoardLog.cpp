/*
 * Wraps one window command so that a board it reaches leaves a record. ReadLogSettings turns the
 * settings file into a log file, an operator and an optional database; Run then opens the log,
 * runs the command through a recording host, appends the record and passes waiting records to the
 * database. The log must open before the command starts, and the database is tried only after the
 * append succeeds.
 */
#include "app/form/FormBoardLog.h"

#include <optional>

#include "base/BoardLog.h"
#include "records/DatabaseSettings.h"
#include "records/Journal.h"
#include "settings/IniFile.h"
#include "upgrade/BoardRun.h"

namespace form {

namespace {

// Only a first letter from a to z is raised, so "cannot open" becomes "Cannot open"; empty text
// comes back unchanged.
std::string Sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace

TLogSettings ReadLogSettings(const std::string& settingsFileName) {
  try {
    const vireo::TIniFile ini(settingsFileName);
    TLogSettings settings{ini.ReadString("Log", "File", ""), ini.ReadString("Log", "Operator", ""),
                          vireo::records::ReadDatabaseAddress("", settingsFileName)};
    // A database needs a journal to send from, so the default path fills in for a missing File. If
    // that is empty too, Run keeps no record.
    if (settings.Database && settings.File.empty()) {
      std::string error;
      settings.File = vireo::records::DefaultJournalPath();
      if (!settings.File.empty()) vireo::records::MakeJournalFolder(settings.File, error);
    }
    return settings;
  } catch (...) {
    return {};
  }
}

void TBoardLogger::Run(vireo::CommandContext& ctx, const char* commandName,
                       const std::function<vireo::CommandResult(vireo::CommandContext&)>& command) {
  if (settings_.File.empty()) {
    command(ctx);
    return;
  }
  std::string error;
  std::optional<vireo::BoardLog> log = vireo::BoardLog::Open(settings_.File, error);
  if (!log) {
    ctx.Host.AppendLog(Sentence(error) + "; nothing was sent to the device.");
    return;
  }
  vireo::BoardRunFacts facts(ctx.Host, commandName);
  // The command gets the same port and clock, but facts takes the host's place, so what it tells
  // its host passes through the recorder.
  vireo::CommandContext logged{facts, ctx.ComSocket, ctx.Clock};
  const vireo::CommandResult result = command(logged);
  if (!vireo::RunGetsBoardRecord(result)) return;
  // The number is taken only once the append succeeds: after two records this board is 3, and if
  // its append fails the next board is 3 again.
  const vireo::BoardRecord record =
      facts.Record(result, vireo::BoardExitStatus(result), settings_.Operator, boards_ + 1);
  if (log->Append(record, error)) {
    ++boards_;
  } else {
    ctx.Host.AppendLog(Sentence(error) + "; this board's record is missing.");
    return;
  }
  if (!settings_.Database) return;
  // The record is in the journal: it goes on to the database with any that
  // an earlier board left waiting.
  vireo::records::Journal journal(settings_.File);
  try {
    auto database = vireo::records::RecordDatabase::Connect(*settings_.Database);
    database->CheckSchema();
    journal.SendWaiting(*database);
  } catch (const std::exception& e) {
    ctx.Host.AppendLog(std::string("The database cannot take the record now (") + e.what() +
                       "); it waits in the journal " + settings_.File + ".");
  }
}

}  // namespace form
