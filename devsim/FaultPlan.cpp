/*
 * Turns the text of a --fault option into a Fault and writes its kind and region back as text.
 * ParseFault cuts at the first '=', reads region, page and attempt from the left half and the kind
 * with its argument from the right, and fills a Fault that starts with the header's defaults. Its
 * syntax errors go through Refuse, so the caller gets a std::invalid_argument that quotes the
 * whole fault. No state is kept between calls.
 */
#include "devsim/FaultPlan.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace vireo::devsim {

namespace {

[[noreturn]] void Refuse(std::string_view faultText, const std::string& why) {
  throw std::invalid_argument("bad fault \"" + std::string(faultText) + "\": " + why);
}

// The whole text must be digits: from_chars takes no sign or blank, and the end check refuses
// "12a". A number beyond 32 bits fails through ec. The 0x prefix is removed here because
// from_chars does not know it; "0x" alone leaves nothing and fails.
bool ParseUnsigned(std::string_view text, std::uint32_t& value, int base = 10) {
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "*", "N" or "N-M".
bool ParseRange(std::string_view text, NumberRange& range) {
  if (text == "*") {
    range = NumberRange::All();
    return true;
  }
  // Splits at the first dash, so "1-2-3" leaves "2-3" as the upper bound, which ParseUnsigned
  // refuses. "-5" and "5-" fail because one side is empty.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    std::uint32_t n = 0;
    if (!ParseUnsigned(text, n)) return false;
    range = NumberRange::One(n);
    return true;
  }
  std::uint32_t first = 0, last = 0;
  if (!ParseUnsigned(text.substr(0, dash), first) || !ParseUnsigned(text.substr(dash + 1), last)) return false;
  if (first > last) return false;
  range = {first, last};
  return true;
}

std::string Hex(std::uint8_t code) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", code);
  return text;
}

}  // namespace

std::string RegionName(std::uint8_t code) {
  switch (code) {
    case blcCmdWriteFlash: return "flash";
    case blcCmdWriteEeprom: return "eeprom";
    case blcCmdWriteFlashRbf: return "rbf";
    case blcCmdVersion: return "version";
    default: return Hex(code);
  }
}

// Names must match exactly, in lower case. A number needs its 0x prefix, so "40" is refused while
// "0x40" gives 64; "0x100" does not fit a byte and is refused too.
std::uint8_t ParseRegionCode(std::string_view text) {
  if (text == "flash") return blcCmdWriteFlash;
  if (text == "eeprom") return blcCmdWriteEeprom;
  if (text == "rbf" || text == "flash_rbf") return blcCmdWriteFlashRbf;
  if (text == "version") return blcCmdVersion;
  std::uint32_t code = 0;
  if ((text.starts_with("0x") || text.starts_with("0X")) && ParseUnsigned(text, code, 16) && code <= 0xFF)
    return static_cast<std::uint8_t>(code);
  throw std::invalid_argument("unknown region \"" + std::string(text) +
                              "\" (expected flash, eeprom, rbf, version or a code such as 0x40)");
}

Fault ParseFault(std::string_view faultText) {
  const auto equals = faultText.find('=');
  if (equals == std::string_view::npos) Refuse(faultText, "expected REGION:PAGE:ATTEMPT=KIND");
  const std::string_view where = faultText.substr(0, equals);
  std::string_view kind = faultText.substr(equals + 1);

  const auto colon1 = where.find(':');
  // A missing first colon makes the second count as missing, so one test covers both. In
  // "flash:0:1" the colons are at 5 and 7, which leaves page "0" and attempt "1".
  const auto colon2 = colon1 == std::string_view::npos ? colon1 : where.find(':', colon1 + 1);
  if (colon2 == std::string_view::npos || where.find(':', colon2 + 1) != std::string_view::npos)
    Refuse(faultText, "expected REGION:PAGE:ATTEMPT before '='");

  Fault fault;
  try {
    fault.Code = ParseRegionCode(where.substr(0, colon1));
  } catch (const std::invalid_argument& e) {
    Refuse(faultText, e.what());
  }
  if (!ParseRange(where.substr(colon1 + 1, colon2 - colon1 - 1), fault.Pages))
    Refuse(faultText, "page must be N, N-M or *");
  // All() ends at the 32-bit maximum, so "*" has to be exempted by its text. Testing Last is
  // enough, as ParseRange refuses a First above it.
  if (where.substr(colon1 + 1, colon2 - colon1 - 1) != "*" && fault.Pages.Last > 0xFFFF)
    Refuse(faultText, "page numbers go up to 65535");
  const std::string_view attempts = where.substr(colon2 + 1);
  // "*" starts at 0 and is exempted in the same way, while "0" and "0-3" are refused.
  if (!ParseRange(attempts, fault.Attempts) || (attempts != "*" && fault.Attempts.First == 0))
    Refuse(faultText, "attempt must be N, N-M or * (attempts count from 1)");

  std::string_view arg;
  bool hasArg = false;
  // Splits at the first colon: "delayed:3500:0x42" gives the kind "delayed" and the argument
  // "3500:0x42", which its branch splits again. hasArg tells "late" from "late:", whose empty
  // argument is refused.
  if (const auto colon = kind.find(':'); colon != std::string_view::npos) {
    arg = kind.substr(colon + 1);
    kind = kind.substr(0, colon);
    hasArg = true;
  }
  std::uint32_t n = 0;
  if (kind == "no-answer" || kind == "nak-checksum" || kind == "nak-page") {
    if (hasArg) Refuse(faultText, std::string(kind) + " takes no argument");
    fault.Kind = kind == "no-answer" ? FaultKind::NoAnswer
                 : kind == "nak-checksum" ? FaultKind::NakChecksum
                                          : FaultKind::NakPage;
  } else if (kind == "unknown") {
    fault.Kind = FaultKind::UnknownCode;
    if (hasArg) {
      if (!ParseUnsigned(arg, n, 16) || n > 0xFF) Refuse(faultText, "unknown takes a code 0x00..0xFF");
      fault.AnswerCode = static_cast<std::uint8_t>(n);
    }
  } else if (kind == "damaged") {
    if (!hasArg || arg == "check") {
      fault.Kind = FaultKind::DamagedCheckByte;
    } else if (arg == "start") {
      fault.Kind = FaultKind::DamagedStartByte;
    } else {
      Refuse(faultText, "damaged takes check or start");
    }
  } else if (kind == "short") {
    fault.Kind = FaultKind::ShortFrame;
    if (hasArg) {
      if (!ParseUnsigned(arg, n) || n >= BootFrame::kSize) Refuse(faultText, "short takes a byte count 0..6");
      fault.ShortLength = n;
    }
  } else if (kind == "late") {
    fault.Kind = FaultKind::LateAnswer;
    if (hasArg) {
      if (!ParseUnsigned(arg, n)) Refuse(faultText, "late takes a delay in ms");
      fault.DelayMs = n;
    }
  } else if (kind == "delayed") {
    fault.Kind = FaultKind::DelayedAnswer;
    const auto colon = arg.find(':');
    if (!hasArg || !ParseUnsigned(arg.substr(0, colon), n)) Refuse(faultText, "delayed takes a delay in ms");
    // Stored before n is used again for the answer code.
    fault.DelayMs = n;
    if (colon != std::string_view::npos) {
      if (!ParseUnsigned(arg.substr(colon + 1), n, 16) || n > 0xFF)
        Refuse(faultText, "delayed takes an answer code 0x00..0xFF after its delay");
      fault.OwnCode = true;
      fault.AnswerCode = static_cast<std::uint8_t>(n);
    }
  } else if (kind == "noise") {
    fault.Kind = FaultKind::Noise;
    const auto colon = arg.find(':');
    // "noise" alone stands for one zero byte, but "noise:" leaves hex empty and is refused. Two
    // digits make a byte, hence the limit of 32.
    const std::string_view hex = hasArg ? arg.substr(0, colon) : std::string_view("00");
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 32) Refuse(faultText, "noise takes 1 to 16 bytes in hex");
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      // "00FE" gives 0x00 and 0xFE. A pair "0x" would lose its prefix and fail as empty, so the
      // bytes cannot carry one.
      if (!ParseUnsigned(hex.substr(i, 2), n, 16)) Refuse(faultText, "noise takes 1 to 16 bytes in hex");
      fault.NoiseBytes.push_back(static_cast<std::uint8_t>(n));
    }
    if (colon != std::string_view::npos) {
      if (!ParseUnsigned(arg.substr(colon + 1), n)) Refuse(faultText, "noise takes a delay in ms after its bytes");
      fault.DelayMs = n;
    }
  } else if (kind == "vanish") {
    if (hasArg) Refuse(faultText, "vanish takes no argument");
    fault.Kind = FaultKind::Vanish;
  } else {
    Refuse(faultText, "unknown kind \"" + std::string(kind) +
                     "\" (expected no-answer, nak-checksum, nak-page, unknown, damaged, short, late, delayed, noise or vanish)");
  }
  return fault;
}

// ParseFault accepts this text as its KIND part, though it may differ from what was typed: "short"
// comes back as "short:3", and "late:0" as "late", since a zero delay is left out for late and
// noise.
std::string FaultKindText(const Fault& fault) {
  switch (fault.Kind) {
    case FaultKind::NoAnswer: return "no-answer";
    case FaultKind::NakChecksum: return "nak-checksum";
    case FaultKind::NakPage: return "nak-page";
    case FaultKind::UnknownCode: return "unknown:" + Hex(fault.AnswerCode);
    case FaultKind::DamagedCheckByte: return "damaged";
    case FaultKind::DamagedStartByte: return "damaged:start";
    case FaultKind::ShortFrame: return "short:" + std::to_string(fault.ShortLength);
    case FaultKind::LateAnswer: return fault.DelayMs == 0 ? "late" : "late:" + std::to_string(fault.DelayMs);
    case FaultKind::DelayedAnswer:
      return "delayed:" + std::to_string(fault.DelayMs) + (fault.OwnCode ? ":" + Hex(fault.AnswerCode) : "");
    case FaultKind::Noise: {
      std::string text = "noise:";
      for (const std::uint8_t b : fault.NoiseBytes) text += Hex(b).substr(2);
      return fault.DelayMs == 0 ? text : text + ":" + std::to_string(fault.DelayMs);
    }
    case FaultKind::Vanish: return "vanish";
  }
  return "?";
}

}  // namespace vireo::devsim
