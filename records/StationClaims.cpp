#include "records/StationClaims.h"

#include <utility>

#include "base/BoardLog.h"

namespace vireo::records {

std::unique_ptr<StationClaims> StationClaims::Claim(const DatabaseAddress& address,
                                                    const std::vector<serials::SerialHolder>& holders,
                                                    std::string& refused, const std::function<void()>& pause) {
  // The claims are beaten from the first on, on a connection of their own:
  // while this run watches a dead run's claim of one port, the ports it has
  // claimed already beat, so that a second live run of the identity (a
  // cloned PC started at the same moment) sees them alive rather than taking
  // them over. Leaving (a refusal, an error) removes what was claimed.
  std::unique_ptr<RecordDatabase> database = RecordDatabase::Connect(address);
  std::unique_ptr<StationClaims> claims(new StationClaims(RecordDatabase::Connect(address), NewRecordId()));
  const std::function<void()> wait = pause ? pause : [] { std::this_thread::sleep_for(kLook); };
  for (const serials::SerialHolder& holder : holders) {
    const std::optional<std::string> why = database->ClaimPort(holder, claims->runId_, wait);
    if (why) {
      refused = *why;
      return nullptr;
    }
  }
  return claims;
}

StationClaims::StationClaims(std::unique_ptr<RecordDatabase> database, std::string runId)
    : database_(std::move(database)), runId_(std::move(runId)) {
  thread_ = std::thread([this] { Loop(); });
}

StationClaims::~StationClaims() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  try {
    database_->ReleaseClaims(runId_);
  } catch (const DatabaseError&) {
    // Left behind: the next run of these ports sees its beat stand still
    // and takes the claims over.
  }
}

void StationClaims::Loop() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kBeat, [this] { return stopping_; })) {
    lock.unlock();
    try {
      database_->BeatClaims(runId_);
    } catch (const DatabaseError&) {
      // The database lost: the next beat tries again.
    }
    lock.lock();
  }
}

}  // namespace vireo::records
