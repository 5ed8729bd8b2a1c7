// The claims of a run's ports: another run's claims are watched for a beat
// over one wait for all of them, not one wait a port. Against the test
// command's PostgreSQL (VIREO_TEST_DB); skipped without it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/RecordDatabase.h"
#include "records/StationClaims.h"
#include "support/TestDatabase.h"

namespace vireo::records {
namespace {

class StationClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<test::TestDatabase> made = test::TestDatabase::Make()) database_.emplace(std::move(*made));
    if (!database_) GTEST_SKIP() << "no database server for the tests (VIREO_TEST_DB)";
    ASSERT_FALSE(database_->Name().empty());
    Connect()->Initialise();
    for (int port = 1; port <= 8; ++port) holders_.push_back({"line3", "COM" + std::to_string(port), "aaaa0001"});
  }
  DatabaseAddress Address() const { return {database_->Connection(), database_->Password()}; }
  std::unique_ptr<RecordDatabase> Connect() const { return RecordDatabase::Connect(Address()); }
  // Another run's claims of the ports from `first` to `last` (from 1), which
  // beat only when the test beats them.
  void ClaimedBy(const std::string& run, RecordDatabase& database, int first, int last) {
    for (int port = first; port <= last; ++port) {
      ASSERT_EQ(database.ClaimPort(holders_[port - 1], run, [] { ADD_FAILURE() << "a free port waited"; }),
                std::nullopt);
    }
  }
  std::string Claims(const std::string& run) const {
    return database_->Value("SELECT COUNT(*) FROM vireo_stations WHERE run_id = '" + run + "'");
  }

  std::optional<test::TestDatabase> database_;
  std::vector<serials::SerialHolder> holders_;
};

// A station of 8 ports whose run died with 7 of them claimed: one wait,
// and every port is this run's.
TEST_F(StationClaimsTest, ADeadRunsPortsAreTakenOverAfterOneWait) {
  const std::unique_ptr<RecordDatabase> dead = Connect();
  ClaimedBy("dead-run", *dead, 1, 7);
  int waits = 0;
  std::string refused;
  std::unique_ptr<StationClaims> claims = StationClaims::Claim(Address(), holders_, refused, [&] { ++waits; });
  ASSERT_TRUE(claims) << refused;
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(Claims("dead-run"), "0");
  EXPECT_EQ(database_->Value("SELECT COUNT(DISTINCT run_id) || ' ' || COUNT(*) FROM vireo_stations"), "1 8");
  claims.reset();
  EXPECT_EQ(database_->Value("SELECT COUNT(*) FROM vireo_stations"), "0");
}

// Among a dead run's ports, one held by a run that is alive (it beats
// during the wait): refused after the one wait, and the live run keeps its
// claim.
TEST_F(StationClaimsTest, ALiveRunAmongDeadOnesIsSeenInTheSameWait) {
  const std::unique_ptr<RecordDatabase> dead = Connect();
  const std::unique_ptr<RecordDatabase> live = Connect();
  ClaimedBy("dead-run", *dead, 1, 3);
  ClaimedBy("live-run", *live, 4, 4);
  ClaimedBy("dead-run", *dead, 5, 6);
  int waits = 0;
  std::string refused;
  EXPECT_FALSE(StationClaims::Claim(Address(), holders_, refused, [&] {
    ++waits;
    live->BeatClaims("live-run");
  }));
  EXPECT_NE(refused.find("port COM4 of station line3 (machine id aaaa0001) is claimed by another run that is alive"),
            std::string::npos)
      << refused;
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(Claims("live-run"), "1");
  // What the refused run took (the dead run's, the free ones) it left.
  EXPECT_EQ(database_->Value("SELECT COUNT(*) FROM vireo_stations WHERE run_id NOT IN ('live-run', 'dead-run')"),
            "0");
}

}  // namespace
}  // namespace vireo::records
