#pragma once

// What a terminal shows of the bytes a program drew on it: each line as it
// stands after its last carriage return, without escape sequences.

#include <cctype>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace vireo::test {

inline std::vector<std::string> ShownLines(const std::string& drawn) {
  std::vector<std::string> shown;
  for (std::string line : LinesOf(drawn)) {
    if (const auto cr = line.rfind('\r'); cr != std::string::npos) line.erase(0, cr + 1);
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\033') {
        text += line[i];
        continue;
      }
      // ESC [ parameters, up to the final letter.
      while (i + 1 < line.size() && !std::isalpha(static_cast<unsigned char>(line[i + 1]))) ++i;
      ++i;
    }
    shown.push_back(text);
  }
  return shown;
}

}  // namespace vireo::test
