/*
 * Opens a path and wraps its descriptor in a reading function whose copies share it; the
 * descriptor closes when the last copy goes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/FileNames.h"
#include "records/RecordInput.h"

namespace vireo::records {

RecordInput OpenRecordBytes(const std::string& path) {
  const int fd = ::open(SystemPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  const auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  struct stat status {};
  // When fstat fails the kind of file is unknown, so it counts as one that may wait.
  const bool mayWait = ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode);
  RecordInput input;
  input.MayWait = mayWait;
  input.Bytes = [file, path](char* into, std::size_t most) -> std::size_t {
    while (true) {
      const ssize_t got = ::read(*file, into, most);
      if (got >= 0) return static_cast<std::size_t>(got);
      // A signal that interrupts the read before any byte came is no error: the loop reads again.
      if (errno != EINTR) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
  };
  return input;
}

}  // namespace vireo::records
