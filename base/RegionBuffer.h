#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vireo {

// A growable in-memory byte buffer holding one memory region from offset 0.
// The page transfer extends it in place to whole pages with zero bytes and
// sends each page straight from Data().
class RegionBuffer {
 public:
  RegionBuffer() = default;
  explicit RegionBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::size_t Size() const { return bytes_.size(); }
  bool Empty() const { return bytes_.empty(); }
  std::uint8_t* Data() { return bytes_.data(); }
  const std::uint8_t* Data() const { return bytes_.data(); }

  void Append(const std::uint8_t* data, std::size_t count) { bytes_.insert(bytes_.end(), data, data + count); }
  void Append(std::uint8_t byte) { bytes_.push_back(byte); }
  // Grows the buffer to newSize bytes, the added bytes set to 0x00.
  void Extend(std::size_t newSize) {
    if (newSize > bytes_.size()) bytes_.resize(newSize, 0x00);
  }
  void Clear() { bytes_.clear(); }

  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vireo
