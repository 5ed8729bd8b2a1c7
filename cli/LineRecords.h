#pragma once

// A device command's records beyond the board log, and its boards' serial
// numbers: the line's database (--db, else the settings file), the journal
// each record goes to first (--log, else the default journal), the sender
// that takes them on to the database off the ports' threads, and the store
// the serial numbers come from (the database, else --serial-file). Made
// before any device is touched; a database that refuses the station (a
// wrong login, a schema it does not know, no driver) or options that do not
// fit together refuse the run.

#include <memory>
#include <optional>
#include <string>

#include "cli/CliHost.h"
#include "records/Journal.h"
#include "records/RecordDatabase.h"
#include "records/RecordSender.h"
#include "records/StationClaims.h"
#include "serials/SerialStore.h"
#include "station/BoardSerials.h"
#include "station/RunSink.h"
#include "station/StationView.h"
#include "upgrade/FirmwarePackage.h"

namespace vireo::cli {

class LineRecords {
 public:
  LineRecords() = default;
  ~LineRecords();
  LineRecords(const LineRecords&) = delete;
  LineRecords& operator=(const LineRecords&) = delete;

  // Settles the database, the journal (options.LogFile) and the serial
  // numbers' plan (options.SerialNumbers), before the board log is opened.
  // 0, or the exit status of a refused run (kExitUsage; why on stderr).
  int Prepare(DeviceOptions& options, const char* command);

  // Once the board log is open: starts sending its waiting records
  // (options.Sender).
  void Start(DeviceOptions& options);

  // After the last board: sends what waits (a few seconds at most) and says
  // what is left in the journal.
  void Finish();

 private:
  std::optional<records::DatabaseAddress> address_;
  std::unique_ptr<records::RecordDatabase> connected_;
  std::unique_ptr<records::Journal> journal_;
  std::unique_ptr<records::RecordSender> sender_;
  std::unique_ptr<serials::SerialStore> store_;
  std::unique_ptr<records::StationClaims> claims_;
  station::SerialPlan plan_;
};

// While it lives, what the record sender of `options` tells goes to `out`
// (the run's output, which keeps the station's status drawn around it);
// then to stderr again.
class SenderTellsTo {
 public:
  SenderTellsTo(const DeviceOptions& options, station::RunSink& out);
  ~SenderTellsTo();
  SenderTellsTo(const SenderTellsTo&) = delete;
  SenderTellsTo& operator=(const SenderTellsTo&) = delete;

 private:
  records::RecordSender* sender_;
};

// The station's report of its life (vireo_station_life) as its view shows
// it: `runId` and `started` are the run's own, made once at its start.
records::StationLife StationLifeOf(const station::StationView& view, const std::string& runId,
                                   const std::string& started);

// While it lives, a station with a database reports its life (every 5 s, on
// the record sender's thread, from `watch`); at its end, its last report
// says the station has ended. Made after the station's status and gone
// before it.
class StationLifeReport {
 public:
  StationLifeReport(const DeviceOptions& options, const station::StationWatch& watch);
  ~StationLifeReport();
  StationLifeReport(const StationLifeReport&) = delete;
  StationLifeReport& operator=(const StationLifeReport&) = delete;

 private:
  records::RecordSender* sender_;
  const station::StationWatch& watch_;
  std::string runId_;
  std::string started_;
};

// Why the serial numbers of `plan` cannot be written into `package` (read
// for the run), empty when they can; names the counter after the package's
// device id when --serial-counter was not given.
std::string SerialPlanRefusal(station::SerialPlan& plan, const FirmwarePackage& package);

}  // namespace vireo::cli
