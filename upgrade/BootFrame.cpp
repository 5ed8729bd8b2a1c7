/*
 * Fills in and checks the fixed-size frame in place. SetCommand clears bytes 2 to 5, so it comes
 * before SetPageNumber and SetDataSum. SetCheckSum comes last, since it sums what the others
 * wrote.
 */
#include "upgrade/BootFrame.h"

namespace vireo {

void BootFrame::Init() {
  Bytes[0] = kStartByte;
  ClearParams();
}

void BootFrame::ClearParams() {
  Bytes[2] = Bytes[3] = Bytes[4] = Bytes[5] = 0;
}

void BootFrame::SetCommand(std::uint8_t code) {
  ClearParams();
  Bytes[1] = code;
}

void BootFrame::SetPageNumber(std::uint16_t page) {
  Bytes[2] = static_cast<std::uint8_t>(page >> 8);
  Bytes[3] = static_cast<std::uint8_t>(page & 0xFF);
}

// The sum wraps at 65536: 258 bytes of 0xFF add up to 65790, kept as 254 (0x00FE).
void BootFrame::SetDataSum(const std::uint8_t* data, std::uint32_t length) {
  std::uint16_t sum = 0;
  for (std::uint32_t i = 0; i < length; ++i) sum = static_cast<std::uint16_t>(sum + data[i]);
  Bytes[4] = static_cast<std::uint8_t>(sum >> 8);
  Bytes[5] = static_cast<std::uint8_t>(sum & 0xFF);
}

std::uint8_t BootFrame::SumOfBytes1To5() const {
  return static_cast<std::uint8_t>(Bytes[1] + Bytes[2] + Bytes[3] + Bytes[4] + Bytes[5]);
}

void BootFrame::SetCheckSum() { Bytes[6] = SumOfBytes1To5(); }

bool BootFrame::IsCorrectCheckSum() const { return Bytes[0] == kStartByte && Bytes[6] == SumOfBytes1To5(); }

}  // namespace vireo
