#pragma once

// The database's serial counters for the ports of a run: one connection,
// made when first needed and made again after it was lost, which the ports
// take in turn (a reservation is one short transaction a board). Every call
// that fails drops the connection and throws DatabaseError. Once the run is
// stopping (DatabaseAddress::Stopped) and a call got no answer, the calls
// after it fail at once: a station of many ports ends within a few seconds
// while its database hangs.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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
    // The journal is read before the database: a record sent in between is
    // in the database by the time it is asked (the mark moves only after
    // the record is stored).
    PassedWaiting passedWaiting;
    {
      std::lock_guard lock(mutex_);
      passedWaiting = passedWaiting_;
    }
    std::set<std::string> passed;
    if (passedWaiting) {
      try {
        passed = passedWaiting();
      } catch (const std::exception& e) {
        throw serials::SerialStoreError(std::string("cannot tell from the journal whether the board passed: ") +
                                        e.what());
      }
    }
    return Use([&](RecordDatabase& db) { return db.VoidAbandoned(holder, passed); });
  }

  // Where the records wait that are not in the database yet (the journal's
  // waiting ones): the record ids of those that say their board passed. A
  // number left reserved by a run that died after its board passed and its
  // record was written, before the record reached the database, is then
  // committed, not voided while the board holds it. The call may throw
  // (std::exception): the number then stays reserved, settled at a later
  // call.
  using PassedWaiting = std::function<std::set<std::string>()>;
  void SettleBy(PassedWaiting passed) {
    std::lock_guard lock(mutex_);
    passedWaiting_ = std::move(passed);
  }

 private:
  DatabaseAddress address_;
  std::mutex mutex_;
  std::unique_ptr<RecordDatabase> database_;
  bool unansweredWhileStopping_ = false;
  PassedWaiting passedWaiting_;
};

}  // namespace vireo::records
