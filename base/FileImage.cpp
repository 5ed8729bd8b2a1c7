#include "base/FileImage.h"

#include "base/Exception.h"
#include "base/FileReads.h"

namespace vireo {

RegionBuffer LoadWholeFile(const std::string& path) {
  // Opened without waiting: a FIFO of that name is refused at once, never
  // waited on; a folder, a device or a link to nothing is refused too.
  FileRead read = ReadPlainFile(path, kMaxFileSize - 1);
  switch (read.Outcome) {
    case FileReadOutcome::Read: break;
    case FileReadOutcome::Missing: throw EFOpenError(path);
    case FileReadOutcome::TooLarge: throw Exception("File too large (2 GiB or more): " + path);
    case FileReadOutcome::Refused:
      switch (read.Kind) {
        // Missing, a folder, no access: the program's own words, as always.
        case FileRead::Refusal::Folder:
        case FileRead::Refusal::Open: throw EFOpenError(path);
        case FileRead::Refusal::ReadFailed: throw EReadError();
        default: throw Exception("Cannot open file " + path + " (" + read.Why + ")");
      }
  }
  return RegionBuffer(std::move(read.Bytes));
}

}  // namespace vireo
