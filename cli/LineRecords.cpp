#include "cli/LineRecords.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "base/BoardLog.h"
#include "base/FileNames.h"
#include "base/MachineId.h"
#include "cli/Interrupt.h"
#include "cli/SettingsFile.h"
#include "cli/Subcommands.h"
#include "records/DatabaseSerials.h"
#include "records/DatabaseSettings.h"
#include "records/Journal.h"
#include "records/RecordFile.h"
#include "serials/SerialFile.h"
#include "serials/SerialFormat.h"
#include "upgrade/BoardRun.h"

namespace vireo::cli {

namespace {

// Returns the status so that a check can refuse in one statement. Its text promises that nothing
// was sent, so it may be used only before a device is touched.
int Refused(const std::string& why) {
  std::cerr << "vireo-boot: " << why << "; nothing was sent to any device\n" << std::flush;
  return kExitUsage;
}

// What a database that refused the station needs from the line.
std::string DatabaseRefusal(const records::DatabaseError& e) {
  return std::string("the database cannot take the station's records: ") + e.what();
}

// Whether the board log at `path`, or one rotated away from it (logrotate,
// between the run that died and this one), holds record `recordId`, passed.
// Read only when a number was left reserved (after a run that died). A
// rotated log is read as the board log is, CSV or JSON lines, by the board
// log's name: logrotate's names (line3.csv.1, line3.csv-20270102) do not
// end in ".csv".
serials::SerialFile::PassedRecord PassedInBoardLog(const std::string& path) {
  return [path](const std::string& recordId) {
    const bool csv = IsCsvLogName(path);
    const auto holds = [&](const std::string& log) {
      records::RecordFileContent content;
      try {
        std::ifstream in(SystemPath(log), std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + log);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) throw std::runtime_error("cannot read " + log + ": a read error");
        content = records::ParseRecordText(text, csv);
      } catch (const std::exception& e) {
        throw serials::SerialStoreError(std::string("cannot tell from the board log whether the board passed: ") +
                                        e.what());
      }
      return std::any_of(content.Records.begin(), content.Records.end(), [&](const BoardRecord& record) {
        return record.RecordId == recordId && record.Outcome == "passed";
      });
    };
    if (holds(path)) return true;
    std::vector<std::string> rotated;
    try {
      rotated = records::RotatedJournals(path);
    } catch (const std::exception& e) {
      throw serials::SerialStoreError(std::string("cannot tell from the board log whether the board passed: ") +
                                      e.what());
    }
    return std::any_of(rotated.begin(), rotated.end(), holds);
  };
}

}  // namespace

LineRecords::~LineRecords() = default;

int LineRecords::Prepare(DeviceOptions& options, const char* command) {
  const bool serialAsked = !options.Serial.empty();
  if (serialAsked && std::string(command) != kUpgradeCommandName) {
    return Refused("--serial works with upgrade only: a font sheet has no place for a serial number");
  }
  if (!serialAsked && (!options.SerialCounter.empty() || !options.SerialFile.empty() || options.SerialLast ||
                       options.SerialReuse || options.SerialFirst != 1)) {
    return Refused("--serial-counter, --serial-first, --serial-last, --serial-file and --serial-reuse need --serial");
  }
  if (const std::string problem = records::CommandLinePasswordProblem(options.Db); !problem.empty()) {
    return Refused(problem);
  }
  address_ = records::ReadDatabaseAddress(options.Db, SettingsFileName());
  // Ctrl-C or SIGTERM: a call that waits for a server that hangs gives up
  // a few seconds later, so the run ends.
  if (address_) address_->Stopped = [] { return InterruptSignal() != 0; };
  if (!options.Operator.empty() && options.LogFile.empty() && !address_) {
    return Refused("--operator needs --log or --db (it names who ran each board in the board's record)");
  }

  if (serialAsked) {
    std::string error;
    const std::optional<serials::SerialFormat> format = serials::ParseSerialFormat(options.Serial, error);
    if (!format) return Refused(error);
    if (options.SerialLast && *options.SerialLast < options.SerialFirst) {
      return Refused("--serial-last " + std::to_string(*options.SerialLast) + " is below --serial-first " +
                     std::to_string(options.SerialFirst));
    }
    if (address_ && !options.SerialFile.empty()) {
      return Refused("--serial-file keeps the counters of a station without a database; with --db the database "
                     "keeps them");
    }
    if (!address_ && options.SerialFile.empty()) {
      return Refused("--serial needs --db (counters the line shares) or --serial-file FILE (counters of this "
                     "station only)");
    }
    plan_.Format = *format;
    plan_.Request.Counter = options.SerialCounter;
    plan_.Request.First = options.SerialFirst;
    plan_.Request.Last = options.SerialLast;
    plan_.Request.Reuse = options.SerialReuse;
    plan_.Settled.assign(options.Ports.size(), 0);
  }

  if (address_) {
    try {
      connected_ = records::RecordDatabase::Connect(*address_);
      connected_->CheckSchema();
      connected_->CheckWritable();
    } catch (const records::DatabaseError& e) {
      connected_.reset();
      if (e.kind() != records::DatabaseError::Kind::Unreachable) return Refused(DatabaseRefusal(e));
      // A board never goes out without its number: without the counters, no
      // board can.
      if (serialAsked) return Refused(std::string("the database keeps the serial counters and cannot be reached (") +
                                      e.what() + ")");
      std::cerr << "vireo-boot: the database cannot be reached now (" << e.what()
                << "); each board's record waits in the journal and goes when it is back\n"
                << std::flush;
    }
    if (options.LogFile.empty()) {
      options.LogFile = records::DefaultJournalPath();
      if (options.LogFile.empty()) {
        return Refused("this system names no folder for the journal of records (no HOME); give one with --log FILE");
      }
      if (std::string error; !records::MakeJournalFolder(options.LogFile, error)) return Refused(error);
    }
    if (serialAsked) {
      // What no retry mends is refused now, not met at the first board.
      for (const std::string& port : options.Ports) {
        const std::string problem = records::SerialRequestProblem(plan_.Request, station::StationHolder(port));
        if (!problem.empty()) return Refused(problem);
      }
      // Two live runs of one identity (host name, machine id, port) would
      // take each other's reserved numbers for abandoned ones.
      std::vector<serials::SerialHolder> holders;
      for (const std::string& port : options.Ports) holders.push_back(station::StationHolder(port));
      std::string refused;
      try {
        claims_ = records::StationClaims::Claim(*address_, holders, refused);
      } catch (const records::DatabaseError& e) {
        return Refused(std::string("cannot claim the station's ports in the database (") + e.what() + ")");
      }
      if (!claims_) return Refused(refused);
      store_ = std::make_unique<records::DatabaseSerials>(*address_);
    }
  } else if (serialAsked) {
    try {
      std::unique_ptr<serials::SerialFile> file = serials::SerialFile::Open(options.SerialFile);
      // A number left reserved by a run that died after its board's record
      // was written is settled by that record, as the database settles it.
      if (!options.LogFile.empty()) file->SettleBy(PassedInBoardLog(options.LogFile));
      store_ = std::move(file);
    } catch (const serials::SerialStoreError& e) {
      return Refused(e.what());
    }
  }
  if (store_) {
    plan_.Store = store_.get();
    plan_.StoreIsDatabase = address_.has_value();
    options.SerialNumbers = &plan_;
  }
  return kExitOk;
}

void LineRecords::Start(DeviceOptions& options) {
  if (!address_ || options.Log == nullptr) return;
  journal_ = std::make_unique<records::Journal>(options.LogFile);
  // A number left reserved under a passed board's record that still waits
  // in the journal (not sent below: the database lost again for a moment)
  // is that board's: committed, never voided.
  if (auto* serials = dynamic_cast<records::DatabaseSerials*>(store_.get())) {
    serials->SettleBy([journal = journal_.get()] { return journal->WaitingPassed(); });
  }
  // What an earlier run left waiting goes first, before the ports settle the
  // numbers it left reserved: a board that passed just before its run died
  // is then known by its record.
  if (connected_) {
    try {
      journal_->SendWaiting(*connected_);
      for (const std::string& note : journal_->TakeNotes()) std::cerr << note << std::flush;
    } catch (const records::DatabaseError& e) {
      connected_.reset();
      std::cerr << "vireo-boot: the database cannot take the journal's waiting records now (" << e.what() << ")\n"
                << std::flush;
    } catch (const std::exception& e) {
      std::cerr << "vireo-boot: " << e.what() << "\n" << std::flush;
    }
  }
  sender_ = std::make_unique<records::RecordSender>(*journal_, *address_, [](const std::string& text) {
    std::cerr << text << std::flush;
  });
  sender_->Start(std::move(connected_));
  options.Sender = sender_.get();
}

void LineRecords::Finish() {
  if (!sender_) return;
  // Messages go straight to stderr from here, as the run's own output may be gone by now.
  sender_->TellTo([](const std::string& text) { std::cerr << text << std::flush; });
  const std::size_t waiting = sender_->Finish(std::chrono::seconds(10));
  if (waiting > 0) {
    std::cerr << "vireo-boot: " << waiting << " record" << (waiting == 1 ? "" : "s") << " wait in the journal "
              << journal_->Path() << " for the database; they go with the next run, or with `vireo-boot db sync`\n"
              << std::flush;
  }
}

// Sends the sender's messages through the run's output for as long as this object lives. The
// callback keeps a reference to `out`, so `out` must outlive this object; the destructor then puts
// stderr back. Without a sender both do nothing.
SenderTellsTo::SenderTellsTo(const DeviceOptions& options, station::RunSink& out) : sender_(options.Sender) {
  if (sender_ != nullptr) sender_->TellTo([&out](const std::string& text) { out.Error(text); });
}

SenderTellsTo::~SenderTellsTo() {
  if (sender_ != nullptr) sender_->TellTo([](const std::string& text) { std::cerr << text << std::flush; });
}

namespace {

const char* PhaseWord(station::PortPhase phase) {
  switch (phase) {
    case station::PortPhase::Waiting: return "waiting";
    case station::PortPhase::Running: return "running";
    case station::PortPhase::Leaving: return "leaving";
    case station::PortPhase::LockRefused: return "lock_refused";
    case station::PortPhase::Ended: return "ended";
  }
  return "waiting";
}

}  // namespace

records::StationLife StationLifeOf(const station::StationView& view, const std::string& runId,
                                   const std::string& started) {
  records::StationLife life;
  life.RunId = runId;
  // The name its records carry, so that the view finds both under one.
  life.Station = StationName();
  life.Host = StationName();
  life.MachineId = MachineId();
  life.Command = view.Command;
  life.File = view.File;
  life.Sha256 = view.Sha256;
  life.SignerKeyId = view.SignerKeyId;
  life.SignerComment = view.SignerComment;
  life.Operator = view.Operator;
  life.ToolVersion = ToolVersion();
  life.Passed = view.Total.Passed;
  life.Failed = view.Total.Failed;
  life.Interrupted = view.Total.Interrupted;
  // The counts above are the shift's (the status keeps the shift): its
  // start goes with them.
  life.ShiftStart = view.Shift.Start;
  life.Started = started;
  life.Ended = view.Ended;
  for (const station::PortView& port : view.Ports) {
    life.Ports.push_back({port.Name, PhaseWord(port.Phase), port.Done.Passed, port.Done.Failed, port.Done.Interrupted});
  }
  return life;
}

StationLifeReport::StationLifeReport(const DeviceOptions& options, const station::StationWatch& watch)
    : sender_(options.Sender), watch_(watch), runId_(NewRecordId()), started_(UtcTimestampNow()) {
  if (sender_ == nullptr) return;
  sender_->ReportLife([this] { return StationLifeOf(watch_.View(), runId_, started_); });
}

StationLifeReport::~StationLifeReport() {
  if (sender_ != nullptr) sender_->LifeEnded(StationLifeOf(watch_.View(), runId_, started_));
}

// Checks the plan against the package and also completes it: after an empty result both the
// counter's name and its last number are set. A package with device id 5 and no --serial-counter
// gets "device-5".
std::string SerialPlanRefusal(station::SerialPlan& plan, const FirmwarePackage& package) {
  if (plan.Request.Counter.empty()) {
    if (!package.Header.IsSet) return "--serial: the package has no header, so no device id to name its counter by";
    plan.Request.Counter = "device-" + std::to_string(package.Header.DeviceID);
  }
  // Checked while Last is still as the user gave it, possibly empty; the default is filled in only
  // once the format is known to fit the package.
  const std::string problem =
      serials::SerialFormatProblem(plan.Format, package, plan.Request.First, plan.Request.Last);
  if (!problem.empty()) return problem;
  // Without --serial-last the counter ends where the numbers stop fitting.
  if (!plan.Request.Last) plan.Request.Last = plan.Format.Largest();
  return {};
}

}  // namespace vireo::cli
