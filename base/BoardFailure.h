#pragma once

// Why a board's run failed, as the step that ended it found it: the page
// transfer (five failed attempts of a page, a refused page number, a short
// write), the upgrade sequence (no version answer, a package for another
// device, a port that would not open or went away), the file, a stop asked
// for, a refused signature, a serial number that could not be had. A board's
// record, a --json result and the station's status carry it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireo {

// The kinds, as a record names them.
inline constexpr std::string_view kFailurePageAttempts = "page_attempts";        // five failed attempts of one page
inline constexpr std::string_view kFailurePageNumberRefused = "page_number_refused";
inline constexpr std::string_view kFailureWrite = "write";                       // a short write of a request or page
inline constexpr std::string_view kFailureNoVersion = "no_version";              // no version answer
inline constexpr std::string_view kFailureWrongVersion = "wrong_version";        // the package's DeviceID differs
inline constexpr std::string_view kFailurePortOpen = "port_open";
inline constexpr std::string_view kFailurePortLost = "port_lost";                // the port went away mid-board
inline constexpr std::string_view kFailureFile = "file";
inline constexpr std::string_view kFailureInterrupted = "interrupted";
inline constexpr std::string_view kFailureSignature = "signature";
inline constexpr std::string_view kFailureSerial = "serial";                     // no serial number could be had
inline constexpr std::string_view kFailureOutOfStep = "out_of_step";             // an answer came for no request

inline constexpr std::string_view kFailureKinds[] = {
    kFailurePageAttempts, kFailurePageNumberRefused, kFailureWrite,    kFailureNoVersion,
    kFailureWrongVersion, kFailurePortOpen,          kFailurePortLost, kFailureFile,
    kFailureInterrupted,  kFailureSignature,         kFailureSerial,   kFailureOutOfStep};

inline bool IsFailureKind(std::string_view kind) {
  for (std::string_view k : kFailureKinds) {
    if (k == kind) return true;
  }
  return false;
}

// One failed attempt of a page, as a record names it: "no_answer" (nothing,
// or too little, within the time-out), "damaged" (seven bytes that fail the
// check), "checksum" (the device refused the page's checksum) and
// "unknown:NNN" (an answer code the tool does not know, in decimal).
inline constexpr std::string_view kAttemptNoAnswer = "no_answer";
inline constexpr std::string_view kAttemptDamaged = "damaged";
inline constexpr std::string_view kAttemptChecksum = "checksum";
inline std::string UnknownAnswerAttempt(int code) { return "unknown:" + std::to_string(code); }

struct BoardFailure {
  std::string Kind;                   // one of kFailureKinds; empty: no failure
  std::string Region;                 // "flash", "eeprom", "flash_rbf", "font"; empty when no page was under way
  std::optional<int> Page;            // the page's number in the frame, when a page was under way
  std::vector<std::string> Attempts;  // page_attempts: each failed attempt of the page, in order
  std::string Line;                   // the log line that says why

  bool Failed() const { return !Kind.empty(); }
};

// The attempts as one text, "checksum checksum no_answer ...", and back
// (a CSV cell, a database column).
inline std::string AttemptsText(const std::vector<std::string>& attempts) {
  std::string text;
  for (const std::string& a : attempts) text += (text.empty() ? "" : " ") + a;
  return text;
}
inline std::vector<std::string> AttemptsOfText(std::string_view text) {
  std::vector<std::string> attempts;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    if (!word.empty()) attempts.emplace_back(word);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return attempts;
}

// What a line calls the failure's cause, to count the failures of a shift
// by: for five failed attempts of a page, the attempt kind seen most among
// them ("checksum", "no_answer", "damaged", "unknown"; on a tie, the last
// attempt's kind when it is among the most), else the failure's kind ("page_number_refused", "port_lost", ...).
inline std::string FailureCause(const BoardFailure& failure) {
  if (failure.Kind != kFailurePageAttempts) return failure.Kind;
  const std::string_view kinds[] = {kAttemptChecksum, kAttemptNoAnswer, kAttemptDamaged, "unknown"};
  int counts[4] = {0, 0, 0, 0};
  std::size_t last = 0;
  for (const std::string& attempt : failure.Attempts) {
    for (std::size_t k = 0; k < 4; ++k) {
      const bool same = k < 3 ? attempt == kinds[k] : attempt.rfind("unknown", 0) == 0;
      if (!same) continue;
      ++counts[k];
      last = k;
    }
  }
  std::size_t most = last;
  for (std::size_t k = 0; k < 4; ++k) {
    if (counts[k] > counts[most]) most = k;
  }
  return counts[most] > 0 ? std::string(kinds[most]) : std::string("unknown");
}

}  // namespace vireo
