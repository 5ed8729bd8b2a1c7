#pragma once

#include <cstdint>
#include <string>

#include "upgrade/CommandContext.h"
#include "base/CommandHost.h"
#include "base/RegionBuffer.h"

namespace vireo {

// Where the device keeps its font: the glyph stream goes to flash pages of
// 264 bytes from page 1582 on (62 pages, 1582 to 1643).
inline constexpr std::uint32_t kFontPageSize = 264;
inline constexpr std::int32_t kFontFirstPage = 1582;

// The device stage of Send fonts: connects at the start speed, writes the
// glyph stream (which the page transfer pads in place) into the font pages
// and closes the port, logging every step from "Connecting...." to "Port
// disconnected.". Succeeded when every page was accepted; DeviceFailed when
// the port or the transfer failed; Interrupted when the host asked to stop.
CommandResult SendFontsToDevice(CommandContext& ctx, RegionBuffer& glyphs, bool withConfirmation);

// The file stage of Send fonts: reads the sheet once, logs "Reading a
// file..." and its size, lets the host refuse it (FileMayBeSent) and converts
// it into the glyph stream. False when the host refused the sheet; file and
// sheet errors are thrown, for the command's exception scope.
bool LoadFontSheet(CommandHost& host, const std::string& path, RegionBuffer& glyphs);

// The "Send fonts" command: picks a font sheet, converts it into the glyph
// stream and writes the stream into the device's font pages at the start
// speed, in the transfer mode of the chosen programming device.
class SendFontsCommand {
 public:
  // The sheet last confirmed in the dialog, for the program's run; presets
  // the next dialog. Kept apart from the Upgrade command's.
  std::string LastFontFileName;

  // Runs the command to its end, or until the host asks it to stop
  // (Interrupted: no error line, the port closed); every outcome is also in
  // the host's log.
  CommandResult Button1Click(CommandContext& ctx);
};

}  // namespace vireo
