/*
 * Converts a Record to its text form and back, and stores that text in a file. Writing goes from
 * FormatRecord through a temporary file to a rename. Reading goes from the file to ParseRecord,
 * which cuts the text into lines, lets LineReader split each into a kind and key=value fields, and
 * passes it to ReadRequest or ReadRegion to check and copy the values. The two directions share
 * the outcome names and the "-" for no bytes, so a change to one needs the same change in the
 * other.
 */
#include "devsim/Record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vireo::devsim {

namespace {

// ParseRecord compares the whole line with this, so changing a character makes existing records
// unreadable.
constexpr std::string_view kHeader = "vireo-devsim-record 1";

// ReadRequest looks result names up through this list. An outcome left out of it could still be
// written, but the record would then fail to parse.
constexpr Outcome kAllOutcomes[] = {
    Outcome::Version, Outcome::Accepted, Outcome::Resent, Outcome::NakChecksum, Outcome::NakPage,
    Outcome::Refused, Outcome::Restart,  Outcome::UnknownRequest, Outcome::BadFrame, Outcome::Incomplete,
    Outcome::Vanished,
};

void AppendHex(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (bytes.empty()) {
    out += '-';
    return;
  }
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

std::string HexByte(std::uint8_t b) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", b);
  return text;
}

// Holds views into the line it was given, so the text must outlive the reader and the values it
// hands out.
class LineReader {
 public:
  LineReader(std::size_t lineNumber, std::string_view line) : lineNumber_(lineNumber) {
    std::size_t pos = line.find(' ');
    kind_ = line.substr(0, pos);
    // For "region code=40 first=0" the first blank is at 6 and the next at 14, so the first field
    // is the 7 characters from 7, "code=40". A doubled or trailing blank gives an empty field and
    // fails. The value starts after the first '=' and may hold others. When a key comes twice, the
    // last value wins.
    while (pos != std::string_view::npos) {
      const std::size_t start = pos + 1;
      pos = line.find(' ', start);
      const std::string_view field = line.substr(start, pos == std::string_view::npos ? pos : pos - start);
      const std::size_t equals = field.find('=');
      if (equals == std::string_view::npos || equals == 0) Fail("field \"" + std::string(field) + "\" is not key=value");
      fields_[std::string(field.substr(0, equals))] = field.substr(equals + 1);
    }
  }

  std::string_view Kind() const { return kind_; }
  bool Has(const std::string& key) const { return fields_.count(key) != 0; }

  std::string_view Text(const std::string& key) const {
    const auto it = fields_.find(key);
    if (it == fields_.end()) Fail("missing " + key + "=");
    return it->second;
  }

  // The whole value must be a number: a sign, a 0x prefix or trailing text fails, and so does a
  // value too big for 32 bits. With base 16, "45" gives 69. The key must be present, so optional
  // ones are tested with Has first.
  std::uint32_t Number(const std::string& key, std::uint32_t max, int base = 10) const {
    const std::string_view text = Text(key);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
      Fail(key + "=" + std::string(text) + " is not a number up to " + std::to_string(max));
    return value;
  }

  std::vector<std::uint8_t> Bytes(const std::string& key) const {
    const std::string_view text = Text(key);
    std::vector<std::uint8_t> bytes;
    if (text == "-") return bytes;
    if (text.size() % 2 != 0) Fail(key + "= has an odd number of hex digits");
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
      std::uint8_t b = 0;
      const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
      // from_chars stops after one digit in a pair such as "4G" without reporting an error; the
      // end check catches that.
      if (ec != std::errc() || end != text.data() + i + 2) Fail(key + "= is not hex");
      bytes.push_back(b);
    }
    return bytes;
  }

  [[noreturn]] void Fail(const std::string& why) const {
    throw std::runtime_error("record line " + std::to_string(lineNumber_) + ": " + why);
  }

 private:
  std::size_t lineNumber_;
  std::string_view kind_;
  std::map<std::string, std::string_view> fields_;
};

RecordedRequest ReadRequest(const LineReader& line) {
  RecordedRequest request;
  request.Code = static_cast<std::uint8_t>(line.Number("code", 0xFF, 16));
  request.Frame = line.Bytes("frame");
  if (request.Frame.size() > 7) line.Fail("frame= holds more than 7 bytes");
  request.Speed = line.Number("speed", 0xFFFFFFFF);
  // The page key marks a page write and makes data= compulsory. A line that FormatRequest wrote
  // for a page write with withData false can therefore not be read back.
  if (line.Has("page")) {
    request.IsPageWrite = true;
    request.Page = static_cast<std::uint16_t>(line.Number("page", 0xFFFF));
    request.Data = line.Bytes("data");
  }
  if (line.Has("attempt")) request.Attempt = line.Number("attempt", 0xFFFFFFFF);
  const std::string_view result = line.Text("result");
  bool known = false;
  for (const Outcome outcome : kAllOutcomes) {
    if (result == OutcomeName(outcome)) {
      request.Result = outcome;
      known = true;
    }
  }
  if (!known) line.Fail("unknown result=" + std::string(result));
  if (line.Has("fault")) request.Fault = std::string(line.Text("fault"));
  if (line.Has("discarded")) request.Discarded = line.Number("discarded", 0xFFFFFFFF);
  request.Answer = line.Bytes("answer");
  return request;
}

RegionImage ReadRegion(const LineReader& line) {
  RegionImage region;
  region.Code = static_cast<std::uint8_t>(line.Number("code", 0xFF, 16));
  region.FirstPage = static_cast<std::uint16_t>(line.Number("first", 0xFFFF));
  region.PageSize = line.Number("pagesize", 0xFFFFFFFF);
  region.Pages = line.Number("pages", 0xFFFFFFFF);
  region.Bytes = line.Bytes("data");
  // Multiplied in 64 bits because 65536 pages of 65536 bytes would wrap to 0 in 32 bits and then
  // match empty data.
  if (static_cast<std::uint64_t>(region.Pages) * region.PageSize != region.Bytes.size())
    line.Fail("data= does not hold pages × pagesize bytes");
  return region;
}

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

}  // namespace

// These names are part of the file format, and none may contain a blank, which would end the
// field.
const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Version: return "version";
    case Outcome::Accepted: return "accepted";
    case Outcome::Resent: return "resent";
    case Outcome::NakChecksum: return "nak-checksum";
    case Outcome::NakPage: return "nak-page";
    case Outcome::Refused: return "refused";
    case Outcome::Restart: return "restart";
    case Outcome::UnknownRequest: return "unknown-request";
    case Outcome::BadFrame: return "bad-frame";
    case Outcome::Incomplete: return "incomplete";
    case Outcome::Vanished: return "vanished";
  }
  return "?";
}

// Searches from the back, since later runs stand later in Regions. The pointer refers into that
// vector and is no longer valid once the vector grows or the Record is gone.
const RegionImage* Record::LastRegion(std::uint8_t code) const {
  for (auto it = Regions.rbegin(); it != Regions.rend(); ++it)
    if (it->Code == code) return &*it;
  return nullptr;
}

std::size_t Record::Count(Outcome outcome) const {
  std::size_t n = 0;
  for (const auto& request : Requests) n += request.Result == outcome ? 1 : 0;
  return n;
}

// Fields at their default, such as attempt 0 or an empty fault, are left out, and ReadRequest
// leaves the same default when the key is absent. The answer is written even when empty, as "-",
// because the reader requires it.
std::string FormatRequest(const RecordedRequest& r, bool withData) {
  std::string out = "request code=" + HexByte(r.Code) + " frame=";
  AppendHex(out, r.Frame);
  out += " speed=" + std::to_string(r.Speed);
  if (r.IsPageWrite) out += " page=" + std::to_string(r.Page);
  if (r.Attempt != 0) out += " attempt=" + std::to_string(r.Attempt);
  if (r.IsPageWrite && withData) {
    out += " data=";
    AppendHex(out, r.Data);
  }
  out += " result=";
  out += OutcomeName(r.Result);
  // Written without escaping, so the text must hold no blank. The forms FaultKindText gives have
  // none.
  if (!r.Fault.empty()) out += " fault=" + r.Fault;
  if (r.Discarded != 0) out += " discarded=" + std::to_string(r.Discarded);
  out += " answer=";
  AppendHex(out, r.Answer);
  return out;
}

std::string FormatRecord(const Record& record) {
  std::string out(kHeader);
  out += '\n';
  for (const auto& request : record.Requests) {
    out += FormatRequest(request);
    out += '\n';
  }
  for (const auto& region : record.Regions) {
    out += "region code=" + HexByte(region.Code) + " first=" + std::to_string(region.FirstPage) +
           " pagesize=" + std::to_string(region.PageSize) + " pages=" + std::to_string(region.Pages) + " data=";
    AppendHex(out, region.Bytes);
    out += '\n';
  }
  return out;
}

Record ParseRecord(std::string_view text) {
  Record record;
  std::size_t lineNumber = 0;
  bool sawHeader = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank lines are skipped, so the numbers in LineReader's messages match the
    // file.
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!sawHeader) {
      if (line != kHeader)
        throw std::runtime_error("record line 1: expected \"" + std::string(kHeader) + "\", not a devsim record");
      sawHeader = true;
      continue;
    }
    const LineReader reader(lineNumber, line);
    if (reader.Kind() == "request") {
      record.Requests.push_back(ReadRequest(reader));
    } else if (reader.Kind() == "region") {
      record.Regions.push_back(ReadRegion(reader));
    } else {
      reader.Fail("unknown entry \"" + std::string(reader.Kind()) + "\"");
    }
  }
  // Reached with empty text and with text made up of blank lines.
  if (!sawHeader) throw std::runtime_error("record is empty");
  return record;
}

void WriteRecordFile(const std::string& path, const Record& record) {
  const std::string text = FormatRecord(record);
  // The temporary file is in the same directory because rename cannot cross file systems. The
  // process id keeps two processes writing the same path from sharing one.
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
#ifdef _WIN32
  // The record is text with "\n" line ends on every system.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0644);
#else
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
#endif
  if (fd < 0) ThrowErrno("cannot create", temp);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take part of the text, and the loop continues from done. A result of 0 ends it
    // as a failure, so it cannot spin.
    if (n <= 0) {
      // close and unlink may change errno, so it is saved for the message.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = err;
      ThrowErrno("cannot write", temp);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file is not renamed into place
  // before close has succeeded.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    ThrowErrno("cannot write", temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    ThrowErrno("cannot rename to", path);
  }
}

Record ReadRecordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ThrowErrno("cannot open", path);
  std::ostringstream text;
  text << in.rdbuf();
  // The temporary string lives until ParseRecord returns. The Record holds its own copies, so no
  // view into the text remains.
  return ParseRecord(text.str());
}

}  // namespace vireo::devsim
