#pragma once

// The journal: with a database, every board's record is first appended to a
// local file (the board log of --log, else DefaultJournalPath()), with the
// board log's one-write-and-flush rules, and only then sent to the database.
// Records wait there while the database cannot be reached and go when it
// comes back. Beside the journal, "JOURNAL.sent" holds the byte offset up to
// which every record is known to be in the database (written whole or not
// at all); a record past it is waiting. The database stores a record once
// whatever how often it is sent (its record id is the key), so a mark that
// lags (a crash between an insert and the mark's write) only sends again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vireo::records {

class RecordDatabase;

// The default journal: $XDG_STATE_HOME/vireo-boot/journal.jsonl (else
// ~/.local/state/...) on Linux; %LOCALAPPDATA%\VireoBootLoader\journal.jsonl
// on Windows. Empty when the system names no such folder.
std::string DefaultJournalPath();

// Makes the folders of `path` that are missing. False, with `error` set, when
// they cannot be made.
bool MakeJournalFolder(const std::string& path, std::string& error);

class Journal {
 public:
  // `path`: the journal (a board log, JSON lines or CSV).
  explicit Journal(std::string path);

  const std::string& Path() const { return path_; }

  // How many records wait to be sent (whole lines past the mark). Throws
  // std::runtime_error when the journal cannot be read.
  std::size_t Waiting() const;

  // Sends every waiting record to `database`, oldest first, moving the mark
  // as they are stored; returns how many were sent. A record written by an
  // older version, without a record id, gets one made from its line's bytes,
  // the same at every try. Lines that are no record (one cut off by a crash)
  // are passed over. Throws DatabaseError when the database fails (the
  // records sent before stay marked), std::runtime_error when the journal or
  // its mark cannot be read or written.
  std::size_t SendWaiting(RecordDatabase& database);

 private:
  std::uint64_t Mark() const;
  void SetMark(std::uint64_t offset);
  std::string path_;
};

}  // namespace vireo::records
