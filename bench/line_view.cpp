// The line view's cost against the size of the line's history: the shift's
// view (ReadLineView: one query a chart) and a board's search by serial
// number, read from a database with only the shift's records and from one
// with a million older records too, in turn, in one run; then again on the
// busy one with its line-view indexes dropped, to show what they save.
//
// Needs the throwaway PostgreSQL of the tests:
//   d=$(mktemp -d); bash scripts/throwaway-postgres.sh start $d; source $d/env
//   export VIREO_TEST_DB VIREO_TEST_DB_PASSWORD; build/release/bench/line_view [OLDER]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "records/LineView.h"
#include "records/RecordDatabase.h"
#include "tests/support/GeneratedRecords.h"
#include "tests/support/TestDatabase.h"

namespace {

using vireo::records::LineSpan;
using vireo::records::RecordDatabase;

double Milliseconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
  double Median = 0, Worst = 0;
};
Figures Of(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back()};
}

bool Sql(const vireo::test::TestDatabase& db, const std::string& sql) {
  std::string error;
  db.Rows(sql, &error);
  if (!error.empty()) std::fprintf(stderr, "line_view: %s\n", error.c_str());
  return error.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const long long older = argc > 1 ? std::atoll(argv[1]) : 1000000;
  std::optional<vireo::test::TestDatabase> none = vireo::test::TestDatabase::Make();
  std::optional<vireo::test::TestDatabase> busy = vireo::test::TestDatabase::Make();
  if (!none || !busy || none->Name().empty() || busy->Name().empty()) {
    std::fprintf(stderr, "line_view: no database server (VIREO_TEST_DB, VIREO_TEST_DB_PASSWORD)\n");
    return 2;
  }
  auto fresh = RecordDatabase::Connect({none->Connection(), none->Password()});
  auto old = RecordDatabase::Connect({busy->Connection(), busy->Password()});
  fresh->Initialise();
  old->Initialise();
  const std::string shift = vireo::test::GeneratedRecords(2880, "2026-12-01 05:59:59", 10, "shift-");
  if (!Sql(*none, shift) || !Sql(*busy, shift)) return 1;
  const double inserted = Milliseconds([&] { Sql(*busy, vireo::test::GeneratedRecords(older, "2026-06-01 00:00:00", 15, "old-")); });
  Sql(*none, "ANALYZE vireo_records");
  Sql(*busy, "ANALYZE vireo_records");
  std::printf("line_view: %lld older records inserted in %.1f s; the shift holds 2880 records of 3 stations\n", older,
              inserted / 1000);

  const LineSpan span{"2026-12-01T06:00:00.000Z", "2026-12-01T14:00:00.000Z", "06:00,14:00,22:00"};
  constexpr int kRounds = 31;
  const auto measure = [&](const char* what) {
    std::vector<double> viewNone, viewBusy, serialNone, serialBusy;
    for (auto* db : {fresh.get(), old.get()}) vireo::records::ReadLineView(*db, span);  // warm
    for (int i = 0; i < kRounds; ++i) {
      viewNone.push_back(Milliseconds([&] { vireo::records::ReadLineView(*fresh, span); }));
      viewBusy.push_back(Milliseconds([&] { vireo::records::ReadLineView(*old, span); }));
      serialNone.push_back(Milliseconds([&] { vireo::records::RecordsOfSerial(*fresh, "shift-1234"); }));
      serialBusy.push_back(Milliseconds([&] { vireo::records::RecordsOfSerial(*old, "shift-1234"); }));
    }
    const Figures a = Of(viewNone), b = Of(viewBusy), c = Of(serialNone), d = Of(serialBusy);
    std::printf("%s\n", what);
    std::printf("  shift's view (ReadLineView):  none %7.2f ms (worst %7.2f)   %lld older %7.2f ms (worst %7.2f)   "
                "ratio %.2f\n",
                a.Median, a.Worst, older, b.Median, b.Worst, b.Median / a.Median);
    std::printf("  board by serial number:       none %7.2f ms (worst %7.2f)   %lld older %7.2f ms (worst %7.2f)   "
                "ratio %.2f\n",
                c.Median, c.Worst, older, d.Median, d.Worst, d.Median / c.Median);
  };
  measure("with the schema's indexes (median of 31, read in turn):");
  for (const char* index : {"vireo_records_time", "vireo_records_station", "vireo_records_serial"}) {
    Sql(*none, std::string("DROP INDEX ") + index);
    Sql(*busy, std::string("DROP INDEX ") + index);
  }
  measure("without them (what the indexes save):");
  return 0;
}
