/*
 * Gives the command line its records from the database, as batches or as one summary. Both ways in
 * go through Connected, which throws before any record is queried when the connection or the
 * schema will not do. The batches then keep that connection as their own, while the summary drops
 * it once it is worked out.
 */
#include "cli/RecordsFromDatabase.h"

#include "cli/SettingsFile.h"
#include "records/DatabaseSettings.h"
#include "records/RecordDatabase.h"

namespace vireo::cli {

namespace {

std::unique_ptr<records::RecordDatabase> Connected(const std::string& connection) {
  if (const std::string problem = records::CommandLinePasswordProblem(connection); !problem.empty()) {
    throw records::DatabaseError(records::DatabaseError::Kind::WrongAddress, problem);
  }
  const std::optional<records::DatabaseAddress> address = records::ReadDatabaseAddress(connection, SettingsFileName());
  auto database = records::RecordDatabase::Connect(*address);
  database->CheckSchema();
  return database;
}

// Each batch the rows after the last one given, in the order of the
// query (time, then record id): no cursor is held open between batches.
class PagedRecords final : public DatabaseRecords {
 public:
  PagedRecords(std::unique_ptr<records::RecordDatabase> database, const records::RecordFilter& filter)
      : database_(std::move(database)), filter_(filter) {}

  bool NextBatch(std::vector<BoardRecord>& batch) override {
    if (done_) return false;
    const std::size_t before = batch.size();
    database_->QueryPage(filter_, last_, kBatch, batch);
    // A page shorter than kBatch is the last: 4500 rows come as 2000, 2000 and 500, and the fourth
    // call returns false without a query. With exactly 4000 the third query finds none.
    done_ = batch.size() - before < kBatch;
    if (batch.size() == before) return false;
    // The time alone would not do, as records may share one; the id settles which of them were
    // given.
    last_ = records::RecordPosition{batch.back().Time, batch.back().RecordId};
    return true;
  }

 private:
  static constexpr std::size_t kBatch = 2000;
  std::unique_ptr<records::RecordDatabase> database_;
  records::RecordFilter filter_;
  std::optional<records::RecordPosition> last_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<DatabaseRecords> DatabaseRecordsOf(const std::string& connection, const records::RecordFilter& filter) {
  return std::make_unique<PagedRecords>(Connected(connection), filter);
}

records::RecordSummary SummaryFromDatabase(const std::string& connection, const records::RecordFilter& filter) {
  return Connected(connection)->Summarise(filter);
}

}  // namespace vireo::cli
