#pragma once

// The journal: with a database, every board's record is first appended to a
// local file (the board log of --log, else DefaultJournalPath()), with the
// board log's one-write-and-flush rules, and only then sent to the database.
// Records wait there while the database cannot be reached and go when it
// comes back. The database stores a record once whatever how often it is
// sent (its record id is the key), so a mark that lags (a crash between an
// insert and the mark's write) only sends again.
//
// Beside the journal, "JOURNAL.sent" (the mark, written whole: a temporary
// file, flushed, renamed over it) says up to where every record is known to
// be in the database, and of which journal:
//
//   vireo-journal-mark 2
//   journal IDENTITY OFFSET      the journal at JOURNAL
//   journal IDENTITY OFFSET      the one before it (rotated away), if any
//
// IDENTITY is the SHA-256 of the journal's first bytes, up to the end of its
// first record's line (after the header line in CSV): the same for as long
// as the file lives, whatever is appended, and another for another journal
// (its first record has another id and time). OFFSET is the byte just past
// a whole line. A mark that names another journal (one moved away, its mark
// left behind; one rotated by logrotate, renamed with a new one made or
// copied and truncated; a mark copied from elsewhere) is never applied to
// this one: the journal it names is looked for beside this one (a name
// logrotate gives it: journal.jsonl.1, journal.1.jsonl,
// journal.jsonl-20270102, journal-20270102.jsonl; never another station's
// journal-lab.jsonl or journal30.jsonl) and what it holds past the
// mark is sent from there; then, whole, those rotated after it that no mark
// named (the journal rotated again before the database was back: told by
// logrotate's numbers, else by their first records' times, not by the
// files' times a clock set back turns round); then this journal from its
// start. With no mark (none written yet, the database away since the
// journal's first record; or one that reads as none) every journal rotated
// away beside this one goes whole before it. A mark past the
// journal's end, or inside a line, is none. The older mark, a bare offset,
// is taken when it ends a line of this journal.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vireo::records {

class RecordDatabase;

// The default journal: $XDG_STATE_HOME/vireo-boot/journal.jsonl (else
// ~/.local/state/...) on Linux; %LOCALAPPDATA%\VireoBootLoader\journal.jsonl
// on Windows. Empty when the system names no such folder.
std::string DefaultJournalPath();

// Makes the folders of `path` that are missing. False, with `error` set, when
// they cannot be made.
bool MakeJournalFolder(const std::string& path, std::string& error);

// The files beside `journal` that are it rotated away (a name logrotate
// gives it, as above, whose first line is a board's record), newest
// first by their files' times. Throws std::runtime_error when the folder
// cannot be listed.
std::vector<std::string> RotatedJournals(const std::string& journal);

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
  // older version, without a record id (or with one longer than a UUID,
  // which the database cannot key), gets one made from its line's bytes,
  // the same at every try. Lines that are no record (one cut off by a crash)
  // are passed over. Throws DatabaseError when the database fails (the
  // records sent before stay marked), std::runtime_error when the journal or
  // its mark cannot be read or written.
  std::size_t SendWaiting(RecordDatabase& database);

  // The record ids of the waiting records that say their board passed
  // (what the database does not know yet). Read-only: any thread, while
  // another sends. Throws std::runtime_error when the journal cannot be read.
  std::set<std::string> WaitingPassed() const;

  // What the journal found that the operator should know (a mark naming a
  // journal that is no longer beside this one), each told once; cleared by
  // the call.
  std::vector<std::string> TakeNotes();

  // One part of what waits: a journal file, from a byte offset.
  struct Part {
    std::string Path;
    std::string Identity;  // of that file; empty when it holds no whole record line yet
    std::uint64_t From = 0;
  };

 private:
  // What waits, oldest first: the rest of the journals the mark names that
  // are not this one, then this one.
  std::vector<Part> Plan(std::vector<std::string>* notes) const;
  // The plan and the bytes each part holds from its offset, read again when
  // a file changed under the reading (the journal rotated in between).
  struct Read {
    std::vector<Part> Parts;
    std::vector<std::string> Bytes;
  };
  Read PlanAndRead(std::vector<std::string>* notes) const;
  void SetMark(const std::vector<Part>& sent);
  std::string path_;
  std::vector<std::string> notes_;
  std::vector<std::string> told_;  // identities already told about
};

}  // namespace vireo::records
