#pragma once

#include <array>
#include <cstdint>

namespace vireo {

// Bootloader codes, byte 1 of a frame. blcCmdVersion and its answer share 0x45.
enum : std::uint8_t {
  blcCmdWriteFlash = 0x40,
  blcCmdWriteEeprom = 0x80,
  blcCmdWriteFlashRbf = 0x90,
  blcCmdVersion = 0x45,
  blcCmdRestart = 0x44,
  blcAckVersion = 0x45,
  blcAckPage = 0x41,
  blcNakChecksum = 0x42,
  blcNakPageNumber = 0x43,
};

// The 7-byte frame of the serial bootloader, the same in both directions:
//   [0] start byte 0xFF  [1] code  [2..3] page number  [4..5] data sum  [6] check byte
// Numbers are big-endian. The check byte is the 8-bit sum of bytes 1..5; the
// data sum is the 16-bit sum of the page bytes that follow a page-write request.
// This is the only place that knows the frame's layout.
struct BootFrame {
  static constexpr std::size_t kSize = 7;
  static constexpr std::uint8_t kStartByte = 0xFF;

  std::array<std::uint8_t, kSize> Bytes{};

  BootFrame() { Init(); }

  void Init();
  void ClearParams();
  void SetCommand(std::uint8_t code);
  void SetPageNumber(std::uint16_t page);
  void SetDataSum(const std::uint8_t* data, std::uint32_t length);
  void SetCheckSum();
  bool IsCorrectCheckSum() const;
  std::uint8_t Command() const { return Bytes[1]; }
  // Byte 2: the protocol version in a blcAckVersion answer.
  std::uint8_t Param() const { return Bytes[2]; }

  std::uint8_t* Data() { return Bytes.data(); }
  const std::uint8_t* Data() const { return Bytes.data(); }

 private:
  std::uint8_t SumOfBytes1To5() const;
};

}  // namespace vireo
