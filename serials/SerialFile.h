#pragma once

// Serial counters in a file of one station (--serial-file FILE), for a line
// without a database. Every change is made under an exclusive lock of the
// file (flock on Linux, LockFileEx on Windows; several processes of this
// computer may share it), written whole to a temporary file beside it,
// flushed, and renamed over it, so that a crash or power cut leaves either
// the old or the new state, never half of one.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "serials/SerialStore.h"

namespace vireo::serials {

class SerialFile final : public SerialStore {
 public:
  // Opens (creates when missing) the counter file. Throws SerialStoreError
  // when it cannot be created, locked or read, or is not a counter file.
  static std::unique_ptr<SerialFile> Open(const std::string& path);
  // The same, with a bound on every wait for the file's lock: a process that
  // holds it longer has stalled (an operation takes milliseconds), and the
  // call throws SerialStoreError rather than wait with it. Open(path) waits
  // kLockWait.
  static std::unique_ptr<SerialFile> Open(const std::string& path, std::chrono::milliseconds lockWait);
  static constexpr std::chrono::seconds kLockWait{30};
  ~SerialFile() override;

  std::optional<std::uint64_t> Reserve(const SerialRequest& request, const SerialHolder& holder) override;
  void Commit(const SerialNumber& number, const std::string& recordId) override;
  void Void(const SerialNumber& number, const std::string& recordId, bool reuse) override;
  std::vector<SerialNumber> VoidAbandoned(const SerialHolder& holder) override;

  // Whether the record `recordId` says its board passed: where the station
  // keeps its records (its board log). Each reservation keeps the record id
  // of its board, so that VoidAbandoned commits, rather than voids, a number
  // whose board passed and whose record was written before its run died
  // (the commit was not made yet). Throws SerialStoreError when the records
  // cannot be read: the number then stays reserved, settled at a later call.
  // Without it, every abandoned number is voided.
  using PassedRecord = std::function<bool(const std::string& recordId)>;
  void SettleBy(PassedRecord passed) { passed_ = std::move(passed); }

 private:
  SerialFile(std::string path, std::chrono::milliseconds lockWait);
  std::string path_;
  std::chrono::milliseconds lockWait_;
  PassedRecord passed_;
};

}  // namespace vireo::serials
