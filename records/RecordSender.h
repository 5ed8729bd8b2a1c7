#pragma once

// Sends the journal's waiting records to the database on a thread of its
// own, so that no port ever waits for the database: woken after every record
// the journal takes (Nudge), and every few seconds while records wait and
// the database cannot be reached. A lost connection is made again; what it
// sees change (the database lost, back again) it tells once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "records/Journal.h"
#include "records/RecordDatabase.h"

namespace vireo::records {

class RecordSender {
 public:
  // `tell`: a whole message for the station's operator (any thread).
  RecordSender(Journal& journal, DatabaseAddress address, std::function<void(const std::string&)> tell,
               std::chrono::milliseconds retry = std::chrono::seconds(2));
  ~RecordSender();
  RecordSender(const RecordSender&) = delete;
  RecordSender& operator=(const RecordSender&) = delete;

  // Where what it tells goes from now on (the run's output, which keeps the
  // station's status drawn around it).
  void TellTo(std::function<void(const std::string&)> tell);

  // Starts the thread; `connected`, when given, is the connection it uses
  // first. The first round sends what an earlier run left waiting.
  void Start(std::unique_ptr<RecordDatabase> connected);

  // A record was appended to the journal: send it soon.
  void Nudge();

  // Waits, at most `limit`, until nothing waits or a round failed; then
  // stops the thread, a round that still waits for the server given up 2 s
  // later. Returns how many records still wait.
  std::size_t Finish(std::chrono::milliseconds limit);

  // How many records waited after the last round (what the status shows).
  std::size_t Waiting() const { return waiting_; }

  // Why the records wait ("the database cannot be reached") and since when
  // (the first round that failed after the last that sent all); nothing
  // while the rounds send them.
  struct Trouble {
    std::string Why;
    std::chrono::system_clock::time_point Since;
  };
  std::optional<Trouble> LastTrouble() const;

 private:
  void Loop();
  void Tell(const std::string& text);
  bool Round();  // true when every record was sent

  Journal& journal_;
  DatabaseAddress address_;
  std::mutex tellMutex_;
  std::function<void(const std::string&)> tell_;
  std::chrono::milliseconds retry_;
  std::unique_ptr<RecordDatabase> database_;
  std::atomic<std::size_t> waiting_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable roundDone_;
  bool nudged_ = true;
  bool stopping_ = false;
  std::uint64_t rounds_ = 0;
  bool lastRoundFailed_ = false;
  bool lost_ = false;  // the loss was told; the return will be
  mutable std::mutex troubleMutex_;
  std::optional<Trouble> trouble_;
  void Troubled(std::string why);
  std::atomic<bool> ending_{false};  // Finish's wait is over: a call waiting for the server gives up
  std::thread thread_;
};

}  // namespace vireo::records
