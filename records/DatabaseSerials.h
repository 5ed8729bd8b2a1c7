#pragma once

// The database's serial counters for the ports of a run: one connection,
// made when first needed and made again after it was lost, which the ports
// take in turn (a reservation is one short transaction a board). Every call
// that fails drops the connection and throws DatabaseError.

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
    try {
      if (!database_) database_ = RecordDatabase::Connect(address_);
      return call(*database_);
    } catch (const DatabaseError&) {
      database_.reset();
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
};

}  // namespace vireo::records
