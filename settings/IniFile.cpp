/*
 * Reads INI text into a list of sections, each with its keys in the order written, and answers
 * lookups from that list. The constructor loads and converts the whole file before Parse runs, so
 * a failed read leaves no half-filled settings; FromText goes to Parse directly. Repeated names
 * are stored as they come, and ReadString takes the first match by scanning from the front.
 */
#include "settings/IniFile.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/FileNames.h"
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

TIniFile::TIniFile(const std::string& fileName) {
  // Only a plain file is read: a folder or a pipe of that name reads as an
  // empty file instead of failing or waiting.
  const std::filesystem::path file = SystemPath(fileName);
  std::error_code error;
  // With the error_code form, a file that cannot be examined gives false instead of an exception.
  if (!std::filesystem::is_regular_file(file, error)) return;
  std::string text;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that fails half way reads as empty.
    if (in.bad()) return;
  } catch (const std::exception&) {
    return;
  }
  Parse(TextFileAsUtf8(text));
}

TIniFile TIniFile::FromText(std::string_view text) {
  TIniFile file;
  file.Parse(text);
  return file;
}

void TIniFile::Parse(std::string_view text) {
  // Left in place, the mark would hide the "[" of a section on the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Points into sections_, whose elements may move when it grows, so it is set anew after each
  // push_back.
  Section* current = nullptr;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // Without a closing "]" the line is no section; it may still be a key.
      const std::size_t close = line.rfind(']');
      if (close != std::string_view::npos) {
        // "[a]b] x" gives the name a]b; blanks inside the brackets are kept.
        sections_.push_back({std::string(line.substr(1, close - 1)), {}});
        current = &sections_.back();
        continue;
      }
    }
    const std::size_t equals = line.find('=');
    // Inside a section, "[x=1" gets this far and becomes the key "[x".
    if (current == nullptr || equals == std::string_view::npos) continue;
    current->Keys.push_back({std::string(Trimmed(line.substr(0, equals))),
                             std::string(Unquoted(Trimmed(line.substr(equals + 1))))});
  }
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

}  // namespace vireo
