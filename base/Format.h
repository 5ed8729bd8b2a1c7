#pragma once

#include <cstdio>
#include <string>

namespace vireo {

// printf-style formatting of a log line; the device's log texts are printf
// templates ("Sending page: %i/%i..."), so they are kept as such.
template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// `text` with spaces after it up to `width` characters, for a column of a
// table; longer text stays whole.
inline std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

}  // namespace vireo
