#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vireo {

// A settings file in the INI format, read the way the Windows profile calls
// (GetPrivateProfileStringA) read it, so that one file means the same on
// every system the program runs on:
//   - "[Name]" starts a section: the name is the text between "[" and the
//     last "]" of the line.
//   - "Key=Value": the key is the text before the first "=", the value the
//     text after it, each with blanks (spaces, tabs) trimmed at both ends.
//     The value is taken as written: no backslash escapes
//     ("C:\tmp\new bench"), commas kept, and ";" inside it is text
//     ("Line 3; bench 2"). A value wrapped in a pair of the same quote
//     (" or ') loses the pair.
//   - A line whose first character other than a blank is ";" is a comment;
//     lines without "=" and lines before the first section carry no key.
//   - Section and key names match without regard to case (ASCII letters);
//     the first section of a name and its first key of a name count.
//   - Lines end with LF or CR LF; a UTF-8 byte order mark at the start is
//     skipped.
//   - A file is read as UTF-8 when it is valid UTF-8; otherwise, as the
//     system's profile reader does, in the ANSI code page (a file that
//     Notepad saved as "ANSI"): on Windows the values come out as UTF-8 all
//     the same; on Linux, which has no ANSI code page, the bytes are kept.
//     FromText takes its text as it is.
// The file is only read, never written or created.
// `text` without the blanks (spaces, tabs, CR) around it, as the file's
// names and values are read.
std::string_view Trimmed(std::string_view text);
// Whether two names are the same, ASCII letters without regard to case, as
// the file's sections and keys are compared.
bool SameName(std::string_view a, std::string_view b);

class TIniFile {
 public:
  // Reads `fileName` whole; a file that is missing, is not a plain file or
  // cannot be read reads as an empty one, which gives every key its default.
  // Never throws for the file's sake.
  explicit TIniFile(const std::string& fileName);

  // The settings of a text held in memory.
  static TIniFile FromText(std::string_view text);

  // The value of `key` in `section`, or `def` when the section or the key is
  // missing. A key present with an empty value gives an empty text.
  std::string ReadString(std::string_view section, std::string_view key, const std::string& def) const;

  // The key names of `section` as written, in the file's order, a name
  // written twice listed twice (ReadString gives the first one's value);
  // empty when the section is missing.
  std::vector<std::string> ReadSection(std::string_view section) const;

 private:
  struct Key {
    std::string Name;
    std::string Value;
  };
  struct Section {
    std::string Name;
    std::vector<Key> Keys;
  };

  TIniFile() = default;
  void Parse(std::string_view text);
  const Section* FindSection(std::string_view name) const;

  std::vector<Section> sections_;
};

}  // namespace vireo
