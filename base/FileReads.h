#pragma once

// Reading a whole file that must be a plain file: a settings file, a
// signature file, a public key file, a package. The file is opened without
// waiting, so that a FIFO (or a device) in its place is refused at once
// instead of blocking the program until someone writes to it; anything that
// is not a plain file (a folder, a FIFO, a device, a socket) is refused with
// what it is. A link is followed; a link to nothing or one that loops is
// refused, never taken for a missing file.
//
// File names are UTF-8 inside the program; each system's file
// (LinuxFileReads.cpp, WindowsFileReads.cpp) turns them into its own.

#include <cstdint>
#include <string>
#include <vector>

namespace vireo {

enum class FileReadOutcome {
  Read,      // Bytes holds the whole file
  Missing,   // nothing of that name (no file, no link)
  Refused,   // there is something of that name, but it cannot be read: Why
  TooLarge,  // a plain file of more than the bytes asked for (not read)
};

struct FileRead {
  FileReadOutcome Outcome = FileReadOutcome::Missing;
  std::vector<std::uint8_t> Bytes;
  std::uint64_t Size = 0;  // the file's size, when known (TooLarge)
  // For Refused, what kind of refusal: at the open, or after the file was open.
  enum class Refusal { None, Folder, Open, NotPlain, BadLink, ReadFailed, Stopped } Kind = Refusal::None;
  // Why it was refused, in a few words: "a folder, not a plain file",
  // "a FIFO, not a plain file", "a link to nothing", "Permission denied",
  // "the read was stopped".
  std::string Why;
};

// Reads the whole plain file `path` when it holds at most `maxBytes` bytes.
// The read goes in pieces of 1 MiB; before each one the stop hook is asked
// (SetFileReadStop), and a read that it stops is Refused ("the read was
// stopped").
FileRead ReadPlainFile(const std::string& path, std::uint64_t maxBytes);

// The question every read asks between its pieces: whether the program was
// told to stop (a Ctrl-C). The command line sets one; without it reads run
// to their end. `stop` must be safe to call from any thread.
void SetFileReadStop(bool (*stop)());

// Whether the stop hook says stop (false without one): for the system files.
bool FileReadStopped();

}  // namespace vireo
