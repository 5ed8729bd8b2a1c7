#pragma once

// The claims of a run's ports in the line's database (RecordDatabase::
// ClaimPort): made at the start, before any device is touched, and beaten
// every kBeat on a thread of their own while the run lives, on a connection
// of their own (a port waiting for the database never holds them up). A
// beat that fails (the database lost) is tried again at the next; the
// claims are removed at the end.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/RecordDatabase.h"

namespace vireo::records {

class StationClaims {
 public:
  static constexpr std::chrono::seconds kBeat{4};
  // How long a claim of another run is watched for a beat before it is
  // taken over: three beats.
  static constexpr std::chrono::seconds kLook{13};

  // Claims every holder's port. Throws DatabaseError when the database
  // fails; `refused` holds why when a live run of the same identity holds
  // one (nothing is then claimed). `pause` waits kLook (a test's own):
  // once, whatever how many ports another run holds.
  static std::unique_ptr<StationClaims> Claim(const DatabaseAddress& address,
                                              const std::vector<serials::SerialHolder>& holders,
                                              std::string& refused,
                                              const std::function<void()>& pause = nullptr);
  ~StationClaims();
  StationClaims(const StationClaims&) = delete;
  StationClaims& operator=(const StationClaims&) = delete;

 private:
  StationClaims(std::unique_ptr<RecordDatabase> database, std::string runId);
  void Loop();

  std::unique_ptr<RecordDatabase> database_;
  std::string runId_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vireo::records
