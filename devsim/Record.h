#pragma once

// What the simulated device saw and did: every request in arrival order, with
// the line speed in force when it began, and one image per run of pages that
// a region received. Tests read it in-process as a struct, scripts as a file.
//
// The record file is line-based text, one entry a line, fields as key=value
// separated by single blanks; bytes are upper-case hex without blanks, "-"
// for none. Lines in this order:
//
//   vireo-devsim-record 1
//   request code=45 frame=FF450000000045 speed=9600 attempt=1 result=version answer=FF45050000004A
//   request code=40 frame=FF40000003E225 speed=115200 page=0 attempt=1 data=0102...00 result=accepted answer=FF410000000041
//   request code=40 frame=FF40000003E225 speed=115200 page=0 attempt=2 data=0102...00 result=resent fault=no-answer answer=-
//   request code=44 frame=FF440000000044 speed=115200 result=restart answer=-
//   request code=40 frame=0040000003E225 speed=115200 result=bad-frame discarded=128 answer=-
//   region code=40 first=0 pagesize=128 pages=1 data=0102...00
//
// request fields: code (byte 1 of the frame, hex), frame (the bytes of the
// frame as received: 7, fewer for an incomplete request), speed (baud of the
// line when the request began), page and data (page writes only: the page
// number from the frame and the page's bytes as received), attempt (page
// writes and version requests: how many times this page number came with this
// code in the session, 1 for the first time), result (below), fault (present
// when a fault was injected, written as in --fault), discarded (bytes thrown
// away after the request while the device resynchronised), answer (the bytes
// the device put on the line for it, "-" for none).
//
// result: version, accepted (a new page stored), resent (the last page again,
// stored over itself), nak-checksum, nak-page, refused (answered with an
// unknown code), restart, unknown-request (a valid frame with a code the device
// does not know), bad-frame (wrong start byte or check byte), incomplete (the
// line went quiet before the frame or page was complete), vanished (the request
// came in whole and the device went away without storing or answering it).
//
// region fields: code (the write code, hex), first (the page number the run
// began with), pagesize, pages (pages stored), data (pages × pagesize bytes,
// the page first + i at offset i × pagesize).
//
// Unknown keys are ignored by the reader, so fields can be added later.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireo::devsim {

enum class Outcome : std::uint8_t {
  Version,
  Accepted,
  Resent,
  NakChecksum,
  NakPage,
  Refused,
  Restart,
  UnknownRequest,
  BadFrame,
  Incomplete,
  Vanished,
};

const char* OutcomeName(Outcome outcome);

struct RecordedRequest {
  std::vector<std::uint8_t> Frame;
  std::uint8_t Code = 0;
  std::uint32_t Speed = 0;
  bool IsPageWrite = false;
  std::uint16_t Page = 0;
  std::uint32_t Attempt = 0;  // 0 where attempts are not counted
  std::vector<std::uint8_t> Data;
  Outcome Result = Outcome::Incomplete;
  std::string Fault;
  std::uint32_t Discarded = 0;
  std::vector<std::uint8_t> Answer;

  bool operator==(const RecordedRequest&) const = default;
};

// One run of pages of one region: the pages of one transfer from its first page.
struct RegionImage {
  std::uint8_t Code = 0;
  std::uint16_t FirstPage = 0;
  std::uint32_t PageSize = 0;
  std::uint32_t Pages = 0;
  std::vector<std::uint8_t> Bytes;

  bool operator==(const RegionImage&) const = default;
};

struct Record {
  std::vector<RecordedRequest> Requests;
  std::vector<RegionImage> Regions;

  // The latest run of pages with this write code, nullptr when none.
  const RegionImage* LastRegion(std::uint8_t code) const;
  std::size_t Count(Outcome outcome) const;

  bool operator==(const Record&) const = default;
};

std::string FormatRecord(const Record& record);
// One request line without its newline; withData false leaves out the page's
// bytes (data=), for a trace a person reads.
std::string FormatRequest(const RecordedRequest& request, bool withData = true);
// Throws std::runtime_error naming the line and what is wrong with it.
Record ParseRecord(std::string_view text);

// Writes the file whole or not at all (a temporary file beside it, then
// rename), so a script polling for it never reads half a record. Throws
// std::system_error with the path.
void WriteRecordFile(const std::string& path, const Record& record);
// Throws std::system_error when the file cannot be read, std::runtime_error
// when its content is malformed.
Record ReadRecordFile(const std::string& path);

}  // namespace vireo::devsim
