#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace vireo {

// The family of file and stream errors that end a command with
// "Error: [%s]." in the message log.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file chosen by the user cannot be opened for reading.
class EFOpenError : public Exception {
 public:
  explicit EFOpenError(const std::string& fileName) : Exception("Cannot open file " + fileName) {}
};

// Fewer bytes were left than a read asked for.
class EReadError : public Exception {
 public:
  EReadError() : Exception("Stream read error") {}
};

// The system's words for an errno value, as file errors quote them.
inline std::string ErrnoReason(int error) { return std::generic_category().message(error); }

}  // namespace vireo
