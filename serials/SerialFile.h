#pragma once

// Serial counters in a file of one station (--serial-file FILE), for a line
// without a database. Every change is made under an exclusive lock of the
// file (flock on Linux, LockFileEx on Windows; several processes of this
// computer may share it), written whole to a temporary file beside it,
// flushed, and renamed over it, so that a crash or power cut leaves either
// the old or the new state, never half of one.

#include <chrono>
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

 private:
  SerialFile(std::string path, std::chrono::milliseconds lockWait);
  std::string path_;
  std::chrono::milliseconds lockWait_;
};

}  // namespace vireo::serials
