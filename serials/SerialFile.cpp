// The counter file is UTF-8 text, one line a record, its fields separated by
// one space:
//
//   vireo-serials 2                    what the file is, and its format's version
//   counter NAME NEXT                  the number the counter hands out next;
//                                      "spent" once it has handed out 2^64 - 1
//   free NAME VALUE                    freed (a failed board, reuse asked for):
//                                      handed out before NEXT, lowest first
//   reserved NAME VALUE STATION MACHINE PORT RECORD
//                                      reserved for a board on that port of
//                                      that station (host name and machine
//                                      id), whose record will have that id
//   end                                the last line
//
// Format 1 (read, then written as 2) had "reserved NAME VALUE STATION PORT":
// no machine id and no record id.
//
// The end line tells a whole file from one cut short at a line's end (a
// copy broken off, a disk that lost its last block): without it a lost
// counter line would start that counter again at its first number.
// NAME, STATION, MACHINE, PORT and RECORD are written with every byte up to the space, "%" and
// DEL as %XX, an empty text as "-" (and a leading "-" as %2D). Committed and
// voided numbers leave no line: each lies below its counter's NEXT and in no
// other line, which is all that keeps it from being handed out again. So the
// file stays as small as the numbers that are still in play.
//
// Every call reads the file under its lock, changes it and puts the whole new
// text in its place; nothing is kept between calls, so the processes and
// threads that share the file always see each other's numbers. A file that
// does not read as this format is refused, and never written over.

#include "serials/SerialFile.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string_view>

#include "serials/SerialFilePlatform.h"

namespace vireo::serials {

namespace {

constexpr std::string_view kCounterFileFirstLine = "vireo-serials 2";
constexpr std::string_view kCounterFileOlderFirstLine = "vireo-serials 1";
constexpr std::string_view kCounterFileTag = "vireo-serials ";
constexpr int kCounterFileVersion = 2;

struct CounterRecord {
  std::optional<std::uint64_t> Next;  // none: every number has been handed out
  std::set<std::uint64_t> Free;
};

struct ReservationRecord {
  std::string Counter;
  std::uint64_t Value = 0;
  SerialHolder Holder;
  std::string RecordId;  // the board's record; empty in a file of format 1
};

struct CounterFileState {
  std::map<std::string, CounterRecord> Counters;
  std::vector<ReservationRecord> Reserved;  // oldest first

  std::vector<ReservationRecord>::iterator FindReserved(const SerialNumber& number) {
    return std::find_if(Reserved.begin(), Reserved.end(), [&](const ReservationRecord& r) {
      return r.Counter == number.Counter && r.Value == number.Value;
    });
  }
};

bool IsEscapedInCounterFile(unsigned char c) { return c <= ' ' || c == '%' || c == 0x7F; }

std::string EncodeCounterField(const std::string& text) {
  if (text.empty()) return "-";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsEscapedInCounterFile(c) || (i == 0 && c == '-')) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> DecodeCounterField(std::string_view field) {
  if (field == "-") return std::string();
  if (field.empty() || field.front() == '-') return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    const int high = HexDigitValue(field[i + 1]);
    const int low = HexDigitValue(field[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

std::optional<std::uint64_t> CounterFileNumber(std::string_view field) {
  if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> CounterFileFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t space; (space = line.find(' ')) != std::string_view::npos; line.remove_prefix(space + 1))
    fields.push_back(line.substr(0, space));
  fields.push_back(line);
  return fields;
}

class CounterFileReader {
 public:
  explicit CounterFileReader(const std::string& path) : path_(path) {}

  CounterFileState Read(const std::string& text) {
    if (text.empty()) throw Refused("is empty: not a serial counter file");
    std::string_view rest = text;
    const std::string_view first = rest.substr(0, rest.find('\n'));
    if (first.rfind(kCounterFileTag, 0) != 0) {
      throw Refused("is not a serial counter file (its first line is not \"" + std::string(kCounterFileFirstLine) +
                    "\")");
    }
    const bool older = StripCr(first) == kCounterFileOlderFirstLine;
    if (StripCr(first) != kCounterFileFirstLine && !older) {
      const std::string version(StripCr(first).substr(kCounterFileTag.size()));
      const std::optional<std::uint64_t> number = CounterFileNumber(version);
      if (number && *number > kCounterFileVersion) {
        throw Refused("is of format " + version + ", newer than this program reads (" +
                      std::to_string(kCounterFileVersion) + ")");
      }
      throw Refused("is not a serial counter file (its first line is not \"" + std::string(kCounterFileFirstLine) +
                    "\")");
    }
    // Every line this program writes ends with a line end: a file without
    // one at its end was cut short by something else.
    if (text.back() != '\n') throw Refused("is damaged: its last line is cut short");

    CounterFileState state;
    std::vector<std::pair<std::size_t, SerialNumber>> freed;
    std::vector<std::size_t> reservedLines;  // of state.Reserved, one by one
    bool ended = false;
    std::size_t lineNumber = 1;
    rest.remove_prefix(first.size() + 1);
    while (!rest.empty()) {
      ++lineNumber;
      const std::string_view line = StripCr(rest.substr(0, rest.find('\n')));
      rest.remove_prefix(rest.find('\n') + 1);
      if (line.empty()) continue;
      if (ended) throw Damaged(lineNumber, "a line after the end line");
      if (line == "end") {
        ended = true;
        continue;
      }
      const std::vector<std::string_view> f = CounterFileFields(line);
      const std::optional<std::string> name = f.size() >= 2 ? DecodeCounterField(f[1]) : std::nullopt;
      if (f[0] == "counter" && f.size() == 3 && name) {
        CounterRecord counter;
        if (f[2] != "spent") {
          counter.Next = CounterFileNumber(f[2]);
          if (!counter.Next) throw Damaged(lineNumber, "the next number \"" + std::string(f[2]) + "\" is not a number");
        }
        if (!state.Counters.emplace(*name, counter).second) throw Damaged(lineNumber, "a second line of that counter");
      } else if (f[0] == "free" && f.size() == 3 && name && CounterFileNumber(f[2])) {
        freed.push_back({lineNumber, SerialNumber{*name, *CounterFileNumber(f[2])}});
      } else if (f[0] == "reserved" && older && f.size() == 5 && name && CounterFileNumber(f[2]) &&
                 DecodeCounterField(f[3]) && DecodeCounterField(f[4])) {
        state.Reserved.push_back(ReservationRecord{
            *name, *CounterFileNumber(f[2]), SerialHolder{*DecodeCounterField(f[3]), *DecodeCounterField(f[4]), {}}, {}});
        reservedLines.push_back(lineNumber);
      } else if (f[0] == "reserved" && !older && f.size() == 7 && name && CounterFileNumber(f[2]) &&
                 std::all_of(f.begin() + 3, f.end(), [](std::string_view x) { return DecodeCounterField(x).has_value(); })) {
        state.Reserved.push_back(ReservationRecord{
            *name, *CounterFileNumber(f[2]),
            SerialHolder{*DecodeCounterField(f[3]), *DecodeCounterField(f[5]), *DecodeCounterField(f[4])},
            *DecodeCounterField(f[6])});
        reservedLines.push_back(lineNumber);
      } else {
        throw Damaged(lineNumber, "not a line of a counter, a free number or a reserved one");
      }
    }
    if (!ended) throw Refused("is damaged: it is cut short (its last line is not \"end\")");
    // Free and reserved numbers may come before their counter's line.
    for (std::size_t i = 0; i < state.Reserved.size(); ++i) {
      const ReservationRecord& r = state.Reserved[i];
      CheckBelowNext(state, reservedLines[i], r.Counter, r.Value);
      for (std::size_t j = 0; j < i; ++j) {
        if (state.Reserved[j].Counter == r.Counter && state.Reserved[j].Value == r.Value)
          throw Damaged(reservedLines[i], "the number " + std::to_string(r.Value) + " is reserved twice");
      }
    }
    for (const auto& [line, number] : freed) {
      CheckBelowNext(state, line, number.Counter, number.Value);
      if (state.FindReserved(number) != state.Reserved.end())
        throw Damaged(line, "the number " + std::to_string(number.Value) + " is free and reserved at once");
      if (!state.Counters[number.Counter].Free.insert(number.Value).second)
        throw Damaged(line, "the number " + std::to_string(number.Value) + " is free twice");
    }
    return state;
  }

 private:
  static std::string_view StripCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  SerialStoreError Refused(const std::string& why) const {
    return SerialStoreError("the serial counter file " + path_ + " " + why + "; it is left as it is");
  }

  SerialStoreError Damaged(std::size_t line, const std::string& why) const {
    return Refused("is damaged at line " + std::to_string(line) + " (" + why + ")");
  }

  void CheckBelowNext(const CounterFileState& state, std::size_t line, const std::string& counter,
                      std::uint64_t value) const {
    const auto found = state.Counters.find(counter);
    if (found == state.Counters.end())
      throw Damaged(line, "the counter \"" + counter + "\" has no line of its own");
    if (found->second.Next && value >= *found->second.Next) {
      throw Damaged(line, "the number " + std::to_string(value) + " is not below the counter's next, " +
                              std::to_string(*found->second.Next));
    }
  }

  const std::string& path_;
};

std::string CounterFileText(const CounterFileState& state) {
  std::string text(kCounterFileFirstLine);
  text += '\n';
  for (const auto& [name, counter] : state.Counters) {
    text += "counter " + EncodeCounterField(name) + " " +
            (counter.Next ? std::to_string(*counter.Next) : std::string("spent")) + "\n";
    for (const std::uint64_t value : counter.Free)
      text += "free " + EncodeCounterField(name) + " " + std::to_string(value) + "\n";
  }
  for (const ReservationRecord& r : state.Reserved) {
    text += "reserved " + EncodeCounterField(r.Counter) + " " + std::to_string(r.Value) + " " +
            EncodeCounterField(r.Holder.Station) + " " + EncodeCounterField(r.Holder.MachineId) + " " +
            EncodeCounterField(r.Holder.Port) + " " + EncodeCounterField(r.RecordId) + "\n";
  }
  return text + "end\n";
}

CounterFileState ReadCounterState(const std::string& path) {
  const std::optional<std::string> text = ReadCounterFile(path);
  if (!text) {
    // Made afresh, its counters would start again at their first numbers
    // and hand out numbers that boards already hold.
    throw SerialStoreError("the serial counter file " + path +
                           " has gone since it was opened; it is not made afresh, so that no number is handed out twice");
  }
  return CounterFileReader(path).Read(*text);
}

std::string NotReserved(const std::string& path, const SerialNumber& number) {
  return "the serial counter file " + path + " holds no reservation of number " + std::to_string(number.Value) +
         " of counter \"" + number.Counter + "\" (never reserved, or committed or voided already)";
}

}  // namespace

std::unique_ptr<SerialFile> SerialFile::Open(const std::string& path) { return Open(path, kLockWait); }

std::unique_ptr<SerialFile> SerialFile::Open(const std::string& path, std::chrono::milliseconds lockWait) {
  if (path.empty()) throw SerialStoreError("the serial counter file has no name");
  const CounterFileLock lock(path, lockWait);
  if (const std::optional<std::string> text = ReadCounterFile(path)) {
    CounterFileReader(path).Read(*text);
  } else {
    ReplaceCounterFile(path, CounterFileText(CounterFileState{}));
  }
  return std::unique_ptr<SerialFile>(new SerialFile(path, lockWait));
}

SerialFile::SerialFile(std::string path, std::chrono::milliseconds lockWait)
    : path_(std::move(path)), lockWait_(lockWait) {}

SerialFile::~SerialFile() = default;

std::optional<std::uint64_t> SerialFile::Reserve(const SerialRequest& request, const SerialHolder& holder) {
  const CounterFileLock lock(path_, lockWait_);
  CounterFileState state = ReadCounterState(path_);
  CounterRecord& counter = state.Counters.try_emplace(request.Counter, CounterRecord{request.First, {}}).first->second;
  std::optional<std::uint64_t> value;
  if (request.Reuse && !counter.Free.empty() && (!request.Last || *counter.Free.begin() <= *request.Last)) {
    value = *counter.Free.begin();
    counter.Free.erase(counter.Free.begin());
  } else if (counter.Next && (!request.Last || *counter.Next <= *request.Last)) {
    value = counter.Next;
    counter.Next = *value == UINT64_MAX ? std::nullopt : std::optional<std::uint64_t>(*value + 1);
  } else {
    return std::nullopt;
  }
  state.Reserved.push_back(ReservationRecord{request.Counter, *value, holder, request.RecordId});
  ReplaceCounterFile(path_, CounterFileText(state));
  return value;
}

void SerialFile::Commit(const SerialNumber& number, const std::string& /*recordId: the record holds the number*/) {
  const CounterFileLock lock(path_, lockWait_);
  CounterFileState state = ReadCounterState(path_);
  const auto reserved = state.FindReserved(number);
  if (reserved == state.Reserved.end()) throw SerialStoreError(NotReserved(path_, number));
  state.Reserved.erase(reserved);
  ReplaceCounterFile(path_, CounterFileText(state));
}

void SerialFile::Void(const SerialNumber& number, const std::string& /*recordId*/, bool reuse) {
  const CounterFileLock lock(path_, lockWait_);
  CounterFileState state = ReadCounterState(path_);
  const auto reserved = state.FindReserved(number);
  if (reserved == state.Reserved.end()) throw SerialStoreError(NotReserved(path_, number));
  state.Reserved.erase(reserved);
  if (reuse) state.Counters[number.Counter].Free.insert(number.Value);
  ReplaceCounterFile(path_, CounterFileText(state));
}

std::vector<SerialNumber> SerialFile::VoidAbandoned(const SerialHolder& holder) {
  const CounterFileLock lock(path_, lockWait_);
  CounterFileState state = ReadCounterState(path_);
  std::vector<SerialNumber> voided;
  bool changed = false;
  std::erase_if(state.Reserved, [&](const ReservationRecord& r) {
    // The machine id tells apart two stations of one host name (PCs cloned
    // from one image); a reservation of format 1 names none, and is this
    // host's.
    const bool abandoned = r.Holder.Station == holder.Station && r.Holder.Port == holder.Port &&
                           (r.Holder.MachineId.empty() || r.Holder.MachineId == holder.MachineId);
    if (!abandoned) return false;
    // The run died after its board passed and its record was written, but
    // before the number was committed: the board holds it.
    const bool passed = passed_ && !r.RecordId.empty() && passed_(r.RecordId);
    if (!passed) voided.push_back(SerialNumber{r.Counter, r.Value});
    changed = true;
    return true;
  });
  if (changed) ReplaceCounterFile(path_, CounterFileText(state));
  return voided;
}

}  // namespace vireo::serials
