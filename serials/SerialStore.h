#pragma once

// Where the serial numbers that boards get are counted: a file on one
// station (SerialFile), or the database that every station of a line shares
// (records/RecordDatabase). Each number goes through three states:
//   reserved   durably taken for one board of one port, before its first page
//   committed  the board passed: it holds the number
//   voided     the board failed or was interrupted (or its station died
//              during it): the number is never handed out again
// and, with reuse asked for, "free" in place of voided: the next board of any
// port gets it first. No number is ever reserved twice while it is reserved
// or committed, whatever the stations, processes and crashes.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vireo::serials {

// Why a store cannot do what was asked: it cannot be reached, read or
// written. The text names the store and the reason, never a password.
class SerialStoreError : public std::runtime_error {
 public:
  explicit SerialStoreError(const std::string& what, bool lasting = false)
      : std::runtime_error(what), lasting_(lasting) {}
  explicit SerialStoreError(const char* what, bool lasting = false) : std::runtime_error(what), lasting_(lasting) {}
  // Whether asking again can never help: the store refuses the request as
  // it stands (a value it cannot keep, a user that may not write), rather
  // than being out of reach for now. A port then ends with the reason
  // instead of waiting.
  bool Lasting() const { return lasting_; }

 private:
  bool lasting_ = false;
};

// Who holds a reservation: the station (the host name), the port's name as
// given, and the station's machine id (MachineId() of base/MachineId.h:
// PCs cloned from one image keep their host name, not their machine id).
// A port is run by one process at a time (its run lock), so a reservation
// still held for a port whose lock a new run has just taken was left by a
// run that died.
struct SerialHolder {
  std::string Station;
  std::string Port;
  std::string MachineId{};  // empty: none known
};

// A number of a counter.
struct SerialNumber {
  std::string Counter;
  std::uint64_t Value = 0;
};

// What one reservation asks for.
struct SerialRequest {
  std::string Counter;                 // the counter's name ("device-5")
  std::uint64_t First = 1;             // the first number of a counter that does not exist yet
  std::optional<std::uint64_t> Last;   // the last number that may be handed out; none: no end
  bool Reuse = false;                  // take a freed number first (see Void)
  // The record the board's run will make (its RecordId): kept with the
  // reservation, so that a number left reserved by a run that died after
  // its board passed and its record was stored is known to be that board's.
  std::string RecordId;
};

class SerialStore {
 public:
  virtual ~SerialStore() = default;

  // Reserves the counter's next number for `holder`, durably (on disk, or
  // committed in the database) before it returns: a freed one first when
  // request.Reuse, else the counter's next, creating the counter at
  // request.First. None when the numbers up to request.Last are used up.
  // Throws SerialStoreError.
  virtual std::optional<std::uint64_t> Reserve(const SerialRequest& request, const SerialHolder& holder) = 0;

  // The board holding reserved `number` passed; `recordId` is its record.
  // Throws SerialStoreError.
  virtual void Commit(const SerialNumber& number, const std::string& recordId) = 0;

  // The board holding reserved `number` failed or was interrupted: the number
  // is voided, or with `reuse` freed for the next board. Throws
  // SerialStoreError.
  virtual void Void(const SerialNumber& number, const std::string& recordId, bool reuse) = 0;

  // Every number still reserved for `holder` (left by a run that died) is
  // voided (committed instead where the store knows that the board's record
  // says it passed); returns those voided, so that the caller can record each. Called right
  // after the port's run lock is taken, before its first board. Throws
  // SerialStoreError.
  virtual std::vector<SerialNumber> VoidAbandoned(const SerialHolder& holder) = 0;
};

}  // namespace vireo::serials
