#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireo {

// A settings file in the INI format, read the way the Windows profile calls
// (GetPrivateProfileStringA) read it, so that one file means the same on
// every system the program runs on:
//   - "[Name]" starts a section: the name is the text between "[" and the
//     last "]" of the line, blanks around it trimmed ("[ Signature ]" is
//     [Signature]). A section written again goes on with the same section:
//     its keys add to those above.
//   - "Key=Value": the key is the text before the first "=", the value the
//     text after it, each with blanks (spaces, tabs) trimmed at both ends.
//     The value is taken as written: no backslash escapes
//     ("C:\tmp\new bench"), commas kept, and ";" inside it is text
//     ("Line 3; bench 2"). A value wrapped in a pair of the same quote
//     (" or ') loses the pair.
//   - A line whose first character other than a blank is ";" is a comment;
//     lines without "=" and lines before the first section carry no key.
//   - Section and key names match without regard to case (ASCII letters).
//     A key written twice in its section (in one or in two of its parts)
//     has the value of the later line: what was added at the end of a file
//     is its writer's newest intent. It is never silent: RepeatedKeys and
//     RepeatNotes tell which key and which line holds. (Here the file reads
//     unlike Windows' profile calls, which take the first section and key
//     of a name and drop the rest without a word.)
//   - Lines end with LF or CR LF; a UTF-8 byte order mark at the start is
//     skipped.
//   - A file is read as UTF-8 when it is valid UTF-8; otherwise, as the
//     system's profile reader does, in the ANSI code page (a file that
//     Notepad saved as "ANSI"): on Windows the values come out as UTF-8 all
//     the same; on Linux, which has no ANSI code page, the bytes are kept.
//     FromText takes its text as it is.
// The file is only read, never written or created.

// A settings file is a few kilobytes; one bigger than this is no settings file.
constexpr std::uint64_t kMaxSettingsFileSize = 1024 * 1024;

// `text` without the blanks (spaces, tabs, CR) around it, as the file's
// names and values are read.
std::string_view Trimmed(std::string_view text);
// Whether two names are the same, ASCII letters without regard to case, as
// the file's sections and keys are compared.
bool SameName(std::string_view a, std::string_view b);

// "the settings file FILE cannot be read (WHY)": the words every program
// uses for a settings file that is there but that TIniFile could not read.
std::string SettingsReadError(const std::string& fileName, const std::string& why);

class TIniFile {
 public:
  // Reads `fileName` whole, opened without waiting (base/FileReads.h). A
  // file that is missing reads as an empty one, which gives every key its
  // default (Missing). One that is there but cannot be read (no access, a
  // folder, a FIFO, a link to nothing, a read error, too large) reads as
  // empty too, and ReadError says why: settings that were meant cannot be
  // told from none, so the programs refuse to go on with it. Never throws
  // for the file's sake.
  explicit TIniFile(const std::string& fileName);

  // The settings of a text held in memory.
  static TIniFile FromText(std::string_view text);

  // The value of `key` in `section`, or `def` when the section or the key is
  // missing. A key present with an empty value gives an empty text.
  std::string ReadString(std::string_view section, std::string_view key, const std::string& def) const;

  // The key names of `section` as first written, in the file's order, each
  // name once (ReadString gives the later line's value); empty when the
  // section is missing.
  std::vector<std::string> ReadSection(std::string_view section) const;

  // Whether there was no file of that name (only then are there no settings).
  bool Missing() const { return missing_; }
  // Why a file that is there could not be read ("a FIFO, not a plain file",
  // "Permission denied"); empty when it was read or is missing.
  const std::string& ReadError() const { return readError_; }

  // The keys written more than once in their section, with the lines (from
  // 1) where they are; the last line's value holds.
  struct RepeatedKey {
    std::string Section;  // as first written
    std::string Key;      // as first written
    std::vector<int> Lines;
  };
  std::vector<RepeatedKey> RepeatedKeys() const;
  // One text for each: "[Signature] Require is given twice in FILE (lines 3
  // and 9): the one on line 9 holds". Only line numbers, never the values:
  // a password or a token must not reach a log.
  std::vector<std::string> RepeatNotes(const std::string& fileName) const;

 private:
  struct Key {
    std::string Name;
    std::string Value;
    std::vector<int> Lines;  // every line that gives it; the last one holds
  };
  struct Section {
    std::string Name;
    std::vector<Key> Keys;
  };

  TIniFile() = default;
  void Parse(std::string_view text);
  Section* FindSection(std::string_view name);
  const Section* FindSection(std::string_view name) const;

  std::vector<Section> sections_;
  bool missing_ = false;
  std::string readError_;
};

}  // namespace vireo
