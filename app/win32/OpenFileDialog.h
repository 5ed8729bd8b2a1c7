#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/CommandHost.h"

namespace win32 {

// The commands' filter ("Firmware files *.fw|*.fw|All files|*.*": description
// and patterns in turn) as the open-file dialog takes it: the same texts, each
// ended by a NUL, and one more NUL at the end. "*.*" stays as written: on
// Windows it means every file.
std::wstring DialogFilter(std::string_view filter);

// The system's open-file dialog (GetOpenFileNameW) with the command's title,
// filter, default extension (without its dot), start folder and remembered
// name (all UTF-8). The chosen path in UTF-8, as the core opens files, so
// that any name works, one outside the ANSI code page too; nothing when
// cancelled.
std::optional<std::string> ShowOpenDialog(HWND owner, const vireo::FileDialogOptions& options);

}  // namespace win32
