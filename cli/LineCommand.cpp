// vireo-boot line --db CONNECTION --serve [ADDRESS:]PORT: every station of
// the line on one page, from the line's database (records/LineView.h),
// served by the page server with the station page's token and rules.

#include <atomic>
#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/BoardLog.h"
#include "cli/Interrupt.h"
#include "cli/LineShift.h"
#include "cli/SettingsFile.h"
#include "cli/StationPage.h"
#include "cli/Subcommands.h"
#include "records/DatabaseSettings.h"
#include "records/LineView.h"
#include "records/RecordDatabase.h"
#include "records/RecordFilter.h"
#include "records/RecordReport.h"
#include "settings/IniFile.h"
#include "web/LinePage.h"
#include "web/PageServer.h"

namespace vireo::cli {

namespace {

struct LineOptions {
  std::string Db;
  std::string Serve;
  std::string Since;
  std::string Until;
  std::string ShiftStart;
};

// The span to show, made again at each read: the shift (or the day) moves on.
class SpanOfTheView {
 public:
  // False, said on stderr, when an option or [Station] Shifts= cannot be read.
  bool Take(const LineOptions& options) {
    if (!options.Since.empty() || !options.Until.empty()) {
      if (!options.ShiftStart.empty()) return Say("--shift-start is for the current shift: not with --since/--until");
      if (options.Since.empty()) return Say("--until needs --since");
      const std::optional<std::string> since = records::RecordTimeOf(options.Since);
      if (!since) return Say(BadTime("--since", options.Since));
      since_ = *since;
      if (!options.Until.empty()) {
        const std::optional<std::string> until = records::RecordTimeOf(options.Until);
        if (!until) return Say(BadTime("--until", options.Until));
        until_ = *until;
        if (until_ <= since_) return Say("--until must come after --since");
      }
      fixed_ = true;
      return true;
    }
    std::string text = options.ShiftStart;
    std::string where = "--shift-start";
    if (text.empty()) {
      try {
        text = TIniFile(SettingsFileName()).ReadString("Station", "Shifts", "");
      } catch (...) {
        // A settings file that cannot be read gives every key its default.
      }
      where = "[Station] Shifts= in " + SettingsFileName();
    }
    std::string why;
    const std::optional<ShiftStarts> starts = ParseShiftStarts(text, why);
    if (!starts) return Say(where + " cannot be used: " + why);
    starts_ = *starts;
    return true;
  }

  records::LineSpan Now() const {
    records::LineSpan span;
    if (fixed_) {
      span.Since = since_;
      span.Until = until_.empty() ? UtcTimestampNow() : until_;
      return span;
    }
    return CurrentShift(starts_, std::time(nullptr));
  }

 private:
  static bool Say(const std::string& why) {
    std::cerr << "vireo-boot line: " << why << "\n";
    return false;
  }
  static std::string BadTime(const char* option, const std::string& text) {
    return std::string(option) + " takes a time in UTC, such as 2026-12-16, 2026-12-16T12:03 or " +
           "2026-12-16T12:03:04.517Z, not \"" + records::TerminalText(text) + "\"";
  }

  bool fixed_ = false;
  std::string since_, until_;
  ShiftStarts starts_;
};

// The one connection of the page's thread: made when first needed, and
// again after a failed attempt (a database not there at the start comes in
// later); a connection lost in a call connects again by itself.
class LineDatabase {
 public:
  explicit LineDatabase(records::DatabaseAddress address) : address_(std::move(address)) {}
  // Each new connection's tables are checked (a database out of reach at
  // the start may come back without the line's tables, or of an older
  // version: the page then says `db init` first, not a missing relation).
  records::RecordDatabase& Get() {
    if (!db_) {
      std::unique_ptr<records::RecordDatabase> db = records::RecordDatabase::Connect(address_);
      db->CheckSchema();
      db_ = std::move(db);
    }
    return *db_;
  }

 private:
  records::DatabaseAddress address_;
  std::unique_ptr<records::RecordDatabase> db_;
};

int ServeLine(const LineOptions& options) {
  if (const std::string problem = records::CommandLinePasswordProblem(options.Db); !problem.empty()) {
    std::cerr << "vireo-boot line: " << problem << "\n";
    return kExitUsage;
  }
  std::optional<records::DatabaseAddress> address = records::ReadDatabaseAddress(options.Db, SettingsFileName());
  if (!address) {
    std::cerr << "vireo-boot line: no database: give --db CONNECTION, or [Database] Connection= in the settings file\n";
    return kExitUsage;
  }
  const std::optional<ServeAddress> where = ParseServeAddress(options.Serve);
  if (!where) {
    std::cerr << "vireo-boot line: --serve " << options.Serve
              << " is not [ADDRESS:]PORT (8080, 0.0.0.0:8080, [::1]:8080)\n";
    return kExitUsage;
  }
  SpanOfTheView span;
  if (!span.Take(options)) return kExitUsage;
  std::string error;
  const std::optional<web::PageSettings> settings = PageSettingsOf(*where, SettingsFileName(), error);
  if (!settings) {
    std::cerr << "vireo-boot line: " << error << "\n";
    return kExitUsage;
  }

  InstallInterruptHandlers();
  std::atomic<bool> stopping{false};
  address->Stopped = [&stopping] { return stopping.load() || InterruptSignal() != 0; };
  // A line that refuses this program (its user, its address, a schema it
  // does not know) is the set-up to mend; one that cannot be reached now is
  // shown on the page until it can.
  auto database = std::make_shared<LineDatabase>(*address);
  try {
    database->Get();
  } catch (const records::DatabaseError& e) {
    if (e.kind() != records::DatabaseError::Kind::Unreachable) {
      std::cerr << "vireo-boot line: " << e.what() << "\n";
      return kExitUsage;
    }
    std::cerr << "vireo-boot line: " << e.what() << "; the page says so until it can be reached\n";
  }

  std::unique_ptr<web::PageServer> server = web::PageServer::Listen(*settings, error);
  if (!server) {
    std::cerr << "vireo-boot line: the line's page cannot listen: " << error << "\n";
    return kExitUsage;
  }
  web::LineReader reader;
  reader.Status = [database, &span] { return records::LineViewJson(records::ReadLineView(database->Get(), span.Now())); };
  reader.RecordsOfSerial = [database](const std::string& serial) {
    return records::LineRecordsJson(records::RecordsOfSerial(database->Get(), serial));
  };
  reader.RecordsOfId = [database](const std::string& id) {
    return records::LineRecordsJson(records::RecordsOfId(database->Get(), id));
  };
  web::LinePageSource source(std::move(reader));
  server->Serve(source);
  std::cerr << "vireo-boot: line page at " << server->Url() << "\n" << std::flush;

  while (InterruptSignal() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stopping = true;
  server->Stop();
  source.Stop();
  return kExitOk;
}

}  // namespace

void AddLineCommand(CLI::App& app, CommandAction& action) {
  auto options = std::make_shared<LineOptions>();
  CLI::App* command = app.add_subcommand(
      "line",
      "Serve the line's page: every station of the line from its shared database (read only), with charts "
      "and a search for a board's records, until SIGINT or SIGTERM. A database out of reach is said on the page. "
      "Exit 0 when stopped, 2 for a wrong command line or a database that refuses the user or has no tables");
  command->add_option("--db", options->Db,
                      "The line's database: an ODBC connection string or DSN=NAME (the password from "
                      "VIREO_DB_PASSWORD, else [Database] Password= of the settings file); else [Database] "
                      "Connection= of the settings file");
  command->add_option("--serve", options->Serve,
                      "Where the page listens: [ADDRESS:]PORT (127.0.0.1 when not given; another address needs "
                      "the page's token, [Station] PageToken= or a new one, printed with the address)")
      ->required();
  command->add_option("--since", options->Since,
                      "Show the records from this time on, UTC (2026-12-16, 2026-12-16T12:03, ...), instead of the "
                      "current shift");
  command->add_option("--until", options->Until, "With --since: the records before this time, UTC (default: now)");
  command->add_option("--shift-start", options->ShiftStart,
                      "The shift began at HH:MM local time (instead of [Station] Shifts= of the settings file; "
                      "default: the day, from 00:00)");
  command->callback([options, &action] { action = [options] { return ServeLine(*options); }; });
}

}  // namespace vireo::cli
