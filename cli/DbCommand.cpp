// vireo-boot db init | sync: the line's database made ready, and a journal's
// waiting records sent to it.

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/SettingsFile.h"
#include "cli/Subcommands.h"
#include "records/DatabaseSettings.h"
#include "records/Journal.h"
#include "records/RecordDatabase.h"

namespace vireo::cli {

namespace {

// Both subcommands bind to one such object. `init` has no --log, so Journal matters to Sync only.
struct DbOptions {
  std::string Db;
  std::string Journal;
};

// Prints the reason itself before returning nothing, so callers only have to return kExitUsage.
// The --db text is tested for a password before the settings file is read, so a refused option is
// not covered up by a good address in the file.
std::optional<records::DatabaseAddress> AddressOrSay(const DbOptions& options) {
  if (const std::string problem = records::CommandLinePasswordProblem(options.Db); !problem.empty()) {
    std::cerr << "vireo-boot: " << problem << "\n";
    return std::nullopt;
  }
  std::optional<records::DatabaseAddress> address = records::ReadDatabaseAddress(options.Db, SettingsFileName());
  if (!address) std::cerr << "vireo-boot: no database: give --db CONNECTION, or [Database] Connection= in the settings file\n";
  return address;
}

// A database that cannot be reached is the database's failure (1); one that
// refuses the station or has a schema it does not know is the line's set-up
// to mend (2).
int DatabaseFailure(const records::DatabaseError& e) {
  std::cerr << "vireo-boot: " << e.what() << "\n";
  return e.kind() == records::DatabaseError::Kind::Unreachable ? static_cast<int>(kExitDeviceFailed)
                                                                : static_cast<int>(kExitUsage);
}

// The number that RecordDatabase::Initialise returns is the version found before its work, and it
// picks the message. Were kSchemaVersion 3, then 3 would mean nothing to do, 5 a newer program's
// tables, 0 no tables yet, and 2 an update from 2 to 3. The test for 0 has to precede the last
// branch, since 0 also lies below kSchemaVersion.
int Initialise(const DbOptions& options) {
  const std::optional<records::DatabaseAddress> address = AddressOrSay(options);
  if (!address) return kExitUsage;
  try {
    const int before = records::RecordDatabase::Connect(*address)->Initialise();
    if (before == records::kSchemaVersion) {
      std::cout << "The database's tables are up to date (version " << before << ").\n";
    } else if (before > records::kSchemaVersion) {
      std::cout << "The database's tables are of version " << before << ", made by a newer vireo-boot; this one (version "
                << records::kSchemaVersion << ") uses them as they are.\n";
    } else if (before == 0) {
      std::cout << "Made the database's tables (version " << records::kSchemaVersion << ").\n";
    } else {
      std::cout << "Brought the database's tables from version " << before << " to " << records::kSchemaVersion
                << ".\n";
    }
    return kExitOk;
  } catch (const records::DatabaseError& e) {
    return DatabaseFailure(e);
  }
}

int Sync(const DbOptions& options) {
  const std::optional<records::DatabaseAddress> address = AddressOrSay(options);
  if (!address) return kExitUsage;
  const std::string path = options.Journal.empty() ? records::DefaultJournalPath() : options.Journal;
  if (path.empty()) {
    std::cerr << "vireo-boot: this system names no folder for the journal; give it with --log FILE\n";
    return kExitUsage;
  }
  records::Journal journal(path);
  try {
    // Counted before connecting, so an empty journal ends with kExitOk even while the database is
    // down. An address is needed all the same, as it was looked up first.
    const std::size_t waiting = journal.Waiting();
    if (waiting == 0) {
      std::cout << "No records wait in " << path << ".\n";
      return kExitOk;
    }
    auto database = records::RecordDatabase::Connect(*address);
    // Nothing is returned to test, so a refusal can only arrive as an exception. The call stands
    // ahead of SendWaiting so that no record goes to tables this program does not know.
    database->CheckSchema();
    const std::size_t sent = journal.SendWaiting(*database);
    for (const std::string& note : journal.TakeNotes()) std::cerr << note << std::flush;
    std::cout << "Sent " << sent << " record" << (sent == 1 ? "" : "s") << " from " << path << " to the database.\n";
    return kExitOk;
  } catch (const records::DatabaseError& e) {
    // Handlers are tried in order, so this one must stay above the one for std::exception: a
    // database failure then gives 1 or 2, and other exceptions, such as one from reading the
    // journal, give kExitFileError.
    return DatabaseFailure(e);
  } catch (const std::exception& e) {
    std::cerr << "vireo-boot: " << e.what() << "\n";
    return kExitFileError;
  }
}

}  // namespace

void AddDbCommand(CLI::App& app, CommandAction& action) {
  // Shared because the callbacks outlive this function: each lambda holds a copy of the pointer,
  // which keeps the parsed texts alive until the stored action has run.
  auto options = std::make_shared<DbOptions>();
  CLI::App* db = app.add_subcommand("db", "The line's database of board records and serial counters (ODBC)");
  db->require_subcommand(1);
  const auto addDb = [options](CLI::App& command) {
    command.add_option("--db", options->Db, "The database: an ODBC connection string or DSN=NAME (default: [Database] Connection= of the settings file; the password from [Database] Password= or VIREO_DB_PASSWORD)")
        ->type_name("CONNECTION");
  };
  CLI::App* init = db->add_subcommand(
      "init", "Make the database's tables, or bring an older version of them up to date; a database that is "
              "up to date is left as it is. Exit 0 when done, 1 when the database cannot be reached, 2 when it "
              "refuses (login, a newer version's tables)");
  addDb(*init);
  // Parsing does no database work; the callback only leaves the call in `action`. That is captured
  // by reference, so the caller's object must still exist when the command line is parsed.
  init->callback([&action, options] { action = [options] { return Initialise(*options); }; });
  CLI::App* sync = db->add_subcommand(
      "sync", "Send the records that wait in a journal (--log FILE, else the default journal) to the database, "
              "each stored once. Exit 0 when every one is there, 1 when the database cannot be reached, 2 when "
              "it refuses, 3 when the journal cannot be read");
  addDb(*sync);
  sync->add_option("--log", options->Journal, "The journal: the board log the runs wrote (default: the default journal)")
      ->type_name("FILE");
  sync->callback([&action, options] { action = [options] { return Sync(*options); }; });
}

}  // namespace vireo::cli
