#pragma once

// Requests as the tool puts them on the line, built with BootFrame (the one
// place that knows the frame), and answers written out as literal bytes.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "upgrade/BootFrame.h"

namespace vireo::devsim::testing {

using Bytes = std::vector<std::uint8_t>;

// "FF 41 00 00 00 00 41" -> bytes; "" -> none.
inline Bytes Hex(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  std::string word;
  while (in >> word) bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  return bytes;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A page whose bytes differ from page to page and from seed to seed.
inline Bytes PageData(std::uint32_t size, std::uint32_t seed) {
  Bytes page(size);
  for (std::uint32_t i = 0; i < size; ++i) page[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return page;
}

inline Bytes Request(std::uint8_t code) {
  BootFrame frame;
  frame.SetCommand(code);
  frame.SetCheckSum();
  return Bytes(frame.Bytes.begin(), frame.Bytes.end());
}

// The page-write frame followed by the page.
inline Bytes PageWrite(std::uint8_t code, std::uint16_t page, const Bytes& data) {
  BootFrame frame;
  frame.SetCommand(code);
  frame.SetPageNumber(page);
  frame.SetDataSum(data.data(), static_cast<std::uint32_t>(data.size()));
  frame.SetCheckSum();
  return Concat(Bytes(frame.Bytes.begin(), frame.Bytes.end()), data);
}

inline std::string ToHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace vireo::devsim::testing
