#include "settings/IniFile.h"

#include "base/FileReads.h"
#include "base/TextEncoding.h"

namespace vireo {

namespace {

// LF is not among them, since Parse splits on it; CR is, so that CR LF lines lose it when trimmed.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A value wrapped in a pair of the same quote loses the pair.
std::string_view Unquoted(std::string_view value) {
  // A lone quote is too short to be a pair and stays. Blanks inside the quotes survive, because
  // Parse trims before it calls this.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string SettingsReadError(const std::string& fileName, const std::string& why) {
  return "the settings file " + fileName + " cannot be read (" + why + ")";
}

TIniFile::TIniFile(const std::string& fileName) {
  // Opened without waiting, and only a plain file is read: a folder, a FIFO
  // or a link to nothing of that name is a file that cannot be read, which
  // is said (ReadError), never waited on or taken for no file.
  const FileRead read = ReadPlainFile(fileName, kMaxSettingsFileSize);
  switch (read.Outcome) {
    case FileReadOutcome::Missing: missing_ = true; return;
    case FileReadOutcome::Refused: readError_ = read.Why; return;
    case FileReadOutcome::TooLarge:
      readError_ = std::to_string(read.Size) + " bytes, far more than a settings file";
      return;
    case FileReadOutcome::Read: break;
  }
  // A file saved as "Unicode" (UTF-16: a byte order mark FF FE or FE FF,
  // NUL bytes between the letters) reads as no section at all here; what it
  // says, a [Signature] Require=yes among it, must not be taken for none.
  const std::string bytes(read.Bytes.begin(), read.Bytes.end());
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") || bytes.find('\0') != std::string::npos) {
    readError_ = "UTF-16 or binary text, which is not read: save it as UTF-8 or ANSI text";
    return;
  }
  Parse(TextFileAsUtf8(bytes));
}

TIniFile TIniFile::FromText(std::string_view text) {
  TIniFile file;
  file.Parse(text);
  return file;
}

void TIniFile::Parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Section* current = nullptr;
  int lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // Without a closing "]" the line is no section; it may still be a key.
      const std::size_t close = line.rfind(']');
      if (close != std::string_view::npos) {
        // "[ Signature ]" is [Signature]; a section written again goes on
        // where the first one of its name left off.
        const std::string_view name = Trimmed(line.substr(1, close - 1));
        current = FindSection(name);
        if (current == nullptr) {
          sections_.push_back({std::string(name), {}});
          current = &sections_.back();
        }
        continue;
      }
    }
    const std::size_t equals = line.find('=');
    if (current == nullptr || equals == std::string_view::npos) continue;
    const std::string_view name = Trimmed(line.substr(0, equals));
    const std::string value(Unquoted(Trimmed(line.substr(equals + 1))));
    Key* known = nullptr;
    for (Key& k : current->Keys)
      if (SameName(k.Name, name)) known = &k;
    if (known == nullptr) {
      current->Keys.push_back({std::string(name), value, {lineNumber}});
    } else {
      // The later line holds: what was appended is the newest intent.
      known->Value = value;
      known->Lines.push_back(lineNumber);
    }
  }
}

TIniFile::Section* TIniFile::FindSection(std::string_view name) {
  for (Section& section : sections_)
    if (SameName(section.Name, name)) return &section;
  return nullptr;
}

const TIniFile::Section* TIniFile::FindSection(std::string_view name) const {
  // A later section of the same name is not reached, so a key found only there gets its default.
  for (const Section& section : sections_)
    if (SameName(section.Name, name)) return &section;
  return nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, const std::string& def) const {
  const Section* found = FindSection(section);
  if (found == nullptr) return def;
  for (const Key& k : found->Keys)
    if (SameName(k.Name, key)) return k.Value;
  return def;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> names;
  const Section* found = FindSection(section);
  if (found == nullptr) return names;
  for (const Key& k : found->Keys) names.push_back(k.Name);
  return names;
}

std::vector<TIniFile::RepeatedKey> TIniFile::RepeatedKeys() const {
  std::vector<RepeatedKey> repeated;
  for (const Section& section : sections_)
    for (const Key& k : section.Keys)
      if (k.Lines.size() > 1) repeated.push_back({section.Name, k.Name, k.Lines});
  return repeated;
}

std::vector<std::string> TIniFile::RepeatNotes(const std::string& fileName) const {
  std::vector<std::string> notes;
  for (const RepeatedKey& key : RepeatedKeys()) {
    std::string lines;
    for (std::size_t i = 0; i < key.Lines.size(); ++i) {
      if (i > 0) lines += i + 1 == key.Lines.size() ? " and " : ", ";
      lines += std::to_string(key.Lines[i]);
    }
    const std::string times = key.Lines.size() == 2 ? "twice" : std::to_string(key.Lines.size()) + " times";
    notes.push_back("[" + key.Section + "] " + key.Key + " is given " + times + " in " + fileName + " (lines " + lines +
                    "): the one on line " + std::to_string(key.Lines.back()) + " holds");
  }
  return notes;
}

}  // namespace vireo
