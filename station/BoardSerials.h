#pragma once

// The serial number each board of a run gets (--serial): reserved, durably,
// before the board's first page; committed when the board passes; voided
// (or, with reuse, freed for the next board) when it fails or is stopped.
// While the counter's store cannot be reached the board waits, nothing sent,
// and the port asks again every second: a board never goes out without its
// number, and a number is never taken twice.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
};

struct BoardSerial {
  enum class State {
    Reserved,  // Value holds the board's number
    UsedUp,    // the counter has no number left up to its last: the port takes no board
    Stopped,   // a stop was asked while the store could not be reached
  };
  State Is = State::Stopped;
  std::uint64_t Value = 0;
};

// Who holds the numbers reserved on `port` of this station: its host name,
// the port, and its machine id (two PCs cloned from one image keep one host
// name, never one machine id).
serials::SerialHolder StationHolder(const std::string& port);

// Reserves board `recordId`'s number on `port`, waiting out a store that
// cannot be reached (told once on `out`) until `stopped`.
BoardSerial ReserveBoardSerial(RunSink& out, const std::string& port, const SerialPlan& plan,
                               const std::string& recordId, const std::function<bool()>& stopped);

// The board holding `value` ended: committed when it `passed`, else voided
// (freed with reuse). A store that cannot be reached is asked again every
// second until `stopped`; a number then left reserved is settled at the
// port's next start (VoidAbandoned).
void EndBoardSerial(RunSink& out, const std::string& port, const SerialPlan& plan, std::uint64_t value,
                    const std::string& recordId, bool passed, const std::function<bool()>& stopped);

}  // namespace vireo::station
