#include "records/StationClaims.h"

#include <utility>

#include "base/BoardLog.h"

namespace vireo::records {

std::unique_ptr<StationClaims> StationClaims::Claim(const DatabaseAddress& address,
                                                    const std::vector<serials::SerialHolder>& holders,
                                                    std::string& refused, const std::function<void()>& pause) {
  std::unique_ptr<RecordDatabase> database = RecordDatabase::Connect(address);
  const std::string runId = NewRecordId();
  const std::function<void()> wait = pause ? pause : [] { std::this_thread::sleep_for(kLook); };
  for (const serials::SerialHolder& holder : holders) {
    std::optional<std::string> why;
    try {
      why = database->ClaimPort(holder, runId, wait);
    } catch (const DatabaseError&) {
      try {
        database->ReleaseClaims(runId);
      } catch (const DatabaseError&) {
      }
      throw;
    }
    if (why) {
      refused = *why;
      try {
        database->ReleaseClaims(runId);
      } catch (const DatabaseError&) {
      }
      return nullptr;
    }
  }
  return std::unique_ptr<StationClaims>(new StationClaims(std::move(database), runId));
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
