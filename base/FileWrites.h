#pragma once

// The files the tools write (packages, unpacked regions) are written whole
// or not at all: a failure at any step (a full disk, no access, a write or a
// flush that fails) leaves what was there before, and a crash or a power cut
// leaves either the old file or the new one, never a part of one.
//
// File names are UTF-8 inside the program; each system's file
// (LinuxFileWrites.cpp, WindowsFileWrites.cpp) turns them into its own.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/Exception.h"

namespace vireo {

// The file was written and renamed into place, but the folder that holds it
// could not be flushed to disk: it is there now, but a power cut may still
// bring back the file it replaced.
class EFolderSyncError : public Exception {
 public:
  using Exception::Exception;
};

// Writes a whole file, or nothing. The bytes go to a temporary file created
// exclusively (never one that existed) in the same folder, which is flushed
// to disk and closed, then renamed over `path`; the folder is flushed after
// the rename. On Windows an existing file is replaced by the rename itself,
// never deleted first. A failure before the rename removes the temporary
// file and keeps an older file of that name. Throws Exception ("Cannot
// create file %s (why)", "Cannot write file %s (why)"), or EFolderSyncError
// once the file is in place.
void SaveWholeFile(const std::string& path, std::span<const std::uint8_t> bytes);

// A new, empty folder beside `target` (in the same folder, named after it),
// made by this call: the place to build a folder's new contents before
// PutFolderInPlace. Throws Exception when it cannot be made.
std::string MakeFolderBeside(const std::string& target);

// Writes a file that does not exist yet (in a folder from MakeFolderBeside),
// flushed to disk and closed. Throws Exception ("Cannot create file %s",
// "Cannot write file %s", with why).
void WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes);

// Puts the complete folder `fresh` (from MakeFolderBeside) in the place of
// `target`, which is missing or a folder. `fresh` is flushed to disk first.
// When `target` existed, its folder is moved aside, whole, and its new path
// is returned for the caller to remove; otherwise the result is empty. On
// Linux the two folders change places in one step; elsewhere the old one is
// moved aside first and moved back if the new one cannot take its place.
// Throws Exception when `fresh` cannot take the place; `target` is then as
// it was. Throws EFolderSyncError (the old folder already removed) when the
// new one is in place but the folder above could not be flushed.
std::string PutFolderInPlace(const std::string& fresh, const std::string& target);

// Removes a folder and everything in it, as far as it can; never throws.
void RemoveFolderTree(const std::string& path) noexcept;

}  // namespace vireo
