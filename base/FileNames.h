#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace vireo {

// The characters that end a folder in a file name on this system. On Linux
// only "/": "\" is an ordinary character of a name there ("bench\2.fw").
// On Windows both "\" and "/". One file per system (LinuxFileNames.cpp).
std::string_view FolderSeparators();

// The folder part of a path, up to and including its last separator (one of
// `separators`); empty when it has none. The file dialogs open there.
std::string FolderOf(const std::string& path, std::string_view separators = FolderSeparators());

// File names inside the program are UTF-8 text on every system (the window's
// dialog, the command line's arguments and the settings give them so). These
// two hand such a name to the system: on Windows as the wide (UTF-16) name
// that the W calls take, so that any name opens, "Łódź.fw" or "файл.fw",
// whatever the ANSI code page holds; on Linux the bytes as they are.
std::filesystem::path SystemPath(const std::string& utf8Name);

// The UTF-8 name of a system path (the other way from SystemPath).
std::string Utf8Name(const std::filesystem::path& path);

// fopen with a name in UTF-8 (_wfopen on Windows).
std::FILE* OpenCFile(const std::string& utf8Name, const char* mode);

}  // namespace vireo
