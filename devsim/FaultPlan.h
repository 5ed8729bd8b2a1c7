#pragma once

// Faults that the simulated device injects into its answers, chosen per
// request code, page number and attempt.
//
// Command-line syntax, one fault per --fault option:
//
//   REGION:PAGE:ATTEMPT=KIND[:ARG]
//
//   REGION   flash | eeprom | rbf (also flash_rbf) | version, or a request code
//            in hex (0x40). Font pages travel as flash pages.
//   PAGE     the page number as the frame carries it (fonts start at 1582),
//            N, N-M or *. Version requests have page 0.
//   ATTEMPT  1 for the first time this page number arrives with this code in
//            the session, 2 for the first resend, ...; N, N-M or *.
//   KIND     no-answer           the answer is lost on the line (the page is stored)
//            nak-checksum        the device refuses the page with 0x42 (not stored)
//            nak-page            the device refuses the page with 0x43 (not stored)
//            unknown[:CODE]      the device answers with CODE, default 0x7A (not stored)
//            damaged[:check]     the answer's check byte is off by one (page stored)
//            damaged:start       the answer's start byte is 0x00 (page stored)
//            short[:N]           only the first N (0..6, default 3) answer bytes go out
//            late[:MS]           the answer is held back and sent just before the next
//                                request is handled, or MS ms after this one if that
//                                comes first (page stored)
//            delayed:MS[:CODE]   the answer goes out MS ms after it is due, whatever the
//                                tool sends meanwhile; the answers after it wait behind
//                                it. With CODE the device answers CODE instead: a late
//                                refusal (page not stored unless CODE is 0x41)
//            noise[:HEX[:MS]]    the bytes HEX (default 00; up to 16 bytes, as 00FE or
//                                000000) go out just before the answer, as a framing
//                                error or a glitch on the line gives; with MS the two
//                                go out MS ms late, as with delayed (page stored)
//            vanish              the device goes away once the request is in, as when
//                                its USB adapter is pulled out: no answer, the page is
//                                not stored, the pty is closed (the tool's side sees a
//                                hang-up) and the simulator stops serving
//
// Examples: flash:0:1=no-answer  eeprom:*:1-4=nak-checksum  version:0:*=unknown:0x41
//           flash:1582:2=late:3500  flash:3:1=vanish  flash:1:1=delayed:3500:0x42
//           flash:1:1=noise:00:3150  eeprom:0:2=noise:000000
//
// When several faults match a request, the first one given wins.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/BootFrame.h"

namespace vireo::devsim {

enum class FaultKind : std::uint8_t {
  NoAnswer,
  NakChecksum,
  NakPage,
  UnknownCode,
  DamagedCheckByte,
  DamagedStartByte,
  ShortFrame,
  LateAnswer,
  DelayedAnswer,
  Noise,
  Vanish,
};

// An inclusive range of page numbers or attempt numbers.
struct NumberRange {
  std::uint32_t First = 0;
  std::uint32_t Last = std::numeric_limits<std::uint32_t>::max();

  static NumberRange One(std::uint32_t n) { return {n, n}; }
  static NumberRange All() { return {}; }
  bool Contains(std::uint32_t n) const { return n >= First && n <= Last; }
};

struct Fault {
  std::uint8_t Code = blcCmdWriteFlash;  // the request it hits: a page-write code or blcCmdVersion
  NumberRange Pages = NumberRange::All();
  NumberRange Attempts = NumberRange::All();
  FaultKind Kind = FaultKind::NoAnswer;
  std::uint8_t AnswerCode = 0x7A;  // UnknownCode: the code the device answers with
  std::uint32_t ShortLength = 3;   // ShortFrame: answer bytes that go out, 0..6
  std::uint32_t DelayMs = 0;       // LateAnswer: 0 = held until the next request;
                                   // DelayedAnswer, Noise: how late the answer goes out
  bool OwnCode = false;            // DelayedAnswer: the device answers AnswerCode
  std::vector<std::uint8_t> NoiseBytes;  // Noise: what goes out before the answer

  bool Matches(std::uint8_t code, std::uint32_t page, std::uint32_t attempt) const {
    return code == Code && Pages.Contains(page) && Attempts.Contains(attempt);
  }
  // Kinds after which the device does not store the page.
  bool Refuses() const {
    return Kind == FaultKind::NakChecksum || Kind == FaultKind::NakPage || Kind == FaultKind::UnknownCode ||
           (Kind == FaultKind::DelayedAnswer && OwnCode && AnswerCode != blcAckPage);
  }
};

// Parses one fault in the syntax above; throws std::invalid_argument with a
// message that quotes the fault and names what is wrong.
Fault ParseFault(std::string_view faultText);

// The KIND[:ARG] part of a fault, as ParseFault reads it ("late", "unknown:0x7A").
std::string FaultKindText(const Fault& fault);

// "flash", "eeprom", "rbf", "version", or the code in hex ("0x50").
std::string RegionName(std::uint8_t code);

// Reads a region name or a hex code; throws std::invalid_argument.
std::uint8_t ParseRegionCode(std::string_view text);

}  // namespace vireo::devsim
