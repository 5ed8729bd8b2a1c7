#pragma once

// The serial number each board of a run gets (--serial): reserved, durably,
// before the board's first page; committed when the board passes; voided
// (or, with reuse, freed for the next board) when it fails or is stopped.
// While the counter's store cannot be reached the board waits, nothing sent,
// and the port asks again every second: a board never goes out without its
// number, and a number is never taken twice.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serials/SerialFormat.h"
#include "serials/SerialStore.h"
#include "station/RunSink.h"

namespace vireo::station {

struct SerialPlan {
  serials::SerialFormat Format;
  serials::SerialRequest Request;  // its RecordId is set board by board
  serials::SerialStore* Store = nullptr;
  // A port's abandoned numbers are settled once a run (SettleAbandonedSerials):
  // one flag a port, each touched only by the thread that runs that port.
  std::vector<unsigned char> Settled;
  // The store is the line's database (else a file on the station): what a
  // board waiting for its number is told to wait for.
  bool StoreIsDatabase = false;
};

// What a port shows while its board waits for its number.
std::string SerialWaitProblem(const SerialPlan& plan);

struct BoardSerial {
  enum class State {
    Reserved,  // Value holds the board's number
    UsedUp,    // the counter has no number left up to its last: the port takes no board
    Stopped,   // a stop was asked while the store could not be reached
    Refused,   // the store refuses for a reason no retry mends (Why): the port takes no board
  };
  State Is = State::Stopped;
  std::uint64_t Value = 0;
  std::string Why;
};

// Who holds the numbers reserved on `port` of this station: its host name,
// the port, and its machine id (two PCs cloned from one image keep one host
// name, never one machine id).
serials::SerialHolder StationHolder(const std::string& port);

// Reserves board `recordId`'s number on `port`, waiting out a store that
// cannot be reached (told once on `out`) until `stopped`; `waits` (when
// given) hears SerialWaitProblem when the wait begins and an empty text
// when it ends.
BoardSerial ReserveBoardSerial(RunSink& out, const std::string& port, const SerialPlan& plan,
                               const std::string& recordId, const std::function<bool()>& stopped,
                               const std::function<void(const std::string& problem)>& waits = {});

// The board holding `value` ended: committed when it `passed`, else voided
// (freed with reuse). A store that cannot be reached is asked again every
// second until `stopped`; a number then left reserved is settled at the
// port's next start (VoidAbandoned).
void EndBoardSerial(RunSink& out, const std::string& port, const SerialPlan& plan, std::uint64_t value,
                    const std::string& recordId, bool passed, const std::function<bool()>& stopped);

// The ends of one port's boards' numbers (EndBoardSerial, with the
// store's retries), one after the other in the order handed over, on a
// thread of their own: the port goes on watching its fixture, telling each
// board's result and taking the next, while the store cannot be reached.
// Each end is handed over once its board's record is in the journal, so a
// number is never committed before the record that names it.
class SerialSettler {
 public:
  SerialSettler() = default;
  // Waits for every end handed over (each gives up once its stop is asked).
  ~SerialSettler();
  SerialSettler(const SerialSettler&) = delete;
  SerialSettler& operator=(const SerialSettler&) = delete;

  // Runs `end` after the ends handed over before it. Where no thread can
  // be started, it runs on the caller's.
  void Hand(std::function<void()> end);
  // Blocks until every end handed over so far is done (true), or `stopped`
  // (false).
  bool WaitUntilDone(const std::function<bool()>& stopped);

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> ends_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace vireo::station
