#pragma once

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

}  // namespace vireo
