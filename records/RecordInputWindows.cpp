/*
 * Reads a file through a C runtime descriptor that stays open until the returned function's last
 * copy is destroyed.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/FileNames.h"
#include "records/RecordInput.h"

namespace vireo::records {

RecordInput OpenRecordBytes(const std::string& path) {
  // Binary mode, since text mode would turn CR LF into LF and take a Ctrl-Z as the file's end.
  const int fd = ::_wopen(SystemPath(path).c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  const auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::_close(*f);
    delete f;
  });
  struct _stat64 status {};
  RecordInput input;
  input.MayWait = ::_fstat64(fd, &status) != 0 || (status.st_mode & _S_IFREG) == 0;
  input.Bytes = [file, path](char* into, std::size_t most) -> std::size_t {
    // The count comes back as an int, so one call asks for INT_MAX bytes at most.
    const int got = ::_read(*file, into, static_cast<unsigned>(most < INT_MAX ? most : INT_MAX));
    if (got < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    return static_cast<std::size_t>(got);
  };
  return input;
}

}  // namespace vireo::records
