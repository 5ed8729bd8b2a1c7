#pragma once

// The database's serial counters for the ports of a run: one connection,
// made when first needed and made again after it was lost, which the ports
// take in turn (a reservation is one short transaction a board). Every call
// that fails drops the connection and throws DatabaseError. Once the run is
// stopping (DatabaseAddress::Stopped) and a call got no answer, the calls
// after it fail at once: a station of many ports ends within a few seconds
// while its database hangs.

#include <memory>
#include <mutex>

#include "records/RecordDatabase.h"
#include "serials/SerialStore.h"

namespace vireo::records {

class DatabaseSerials final : public serials::SerialStore {
 private:
  template <typename Call>
  auto Use(Call call) {
    std::lock_guard lock(mutex_);
    const bool stopping = address_.Stopped && address_.Stopped();
    // The run is stopping and the database did not answer the last call
    // since: the ports that queue behind it do not each wait again.
    if (stopping && unansweredWhileStopping_) {
      throw DatabaseError(DatabaseError::Kind::Unreachable,
                          "the database cannot be reached: it did not answer, and the run is stopping");
    }
    try {
      if (!database_) database_ = RecordDatabase::Connect(address_);
      return call(*database_);
    } catch (const DatabaseError& e) {
      database_.reset();
      if (e.kind() == DatabaseError::Kind::Unreachable && address_.Stopped && address_.Stopped()) {
        unansweredWhileStopping_ = true;
      }
      throw;
    }
  }

 public:
  explicit DatabaseSerials(DatabaseAddress address, std::unique_ptr<RecordDatabase> connected = nullptr)
      : address_(std::move(address)), database_(std::move(connected)) {}

  std::optional<std::uint64_t> Reserve(const serials::SerialRequest& request,
                                       const serials::SerialHolder& holder) override {
    return Use([&](RecordDatabase& db) { return db.Reserve(request, holder); });
  }
  void Commit(const serials::SerialNumber& number, const std::string& recordId) override {
    Use([&](RecordDatabase& db) { db.Commit(number, recordId); });
  }
  void Void(const serials::SerialNumber& number, const std::string& recordId, bool reuse) override {
    Use([&](RecordDatabase& db) { db.Void(number, recordId, reuse); });
  }
  std::vector<serials::SerialNumber> VoidAbandoned(const serials::SerialHolder& holder) override {
    return Use([&](RecordDatabase& db) { return db.VoidAbandoned(holder); });
  }

 private:
  DatabaseAddress address_;
  std::mutex mutex_;
  std::unique_ptr<RecordDatabase> database_;
  bool unansweredWhileStopping_ = false;
};

}  // namespace vireo::records
