/*
 * Offers the sending of a font sheet as a command, handing RunDeviceCommandAsAsked two forms of
 * the same job: stages that read the sheet once and send it to each port, and the window's own
 * command for a single port.
 */
#include <cstdio>
#include <memory>

#include "base/FileImage.h"
#include "base/Format.h"
#include "cli/CliHost.h"
#include "cli/MultiPortRun.h"
#include "cli/Station.h"
#include "cli/Subcommands.h"
#include "upgrade/BoardRun.h"
#include "fonts/FontSheet.h"
#include "fonts/SendFontsCommand.h"

namespace vireo::cli {

namespace {

// The sheet is read and converted once, with the command's own lines; every
// port sends a copy of the glyph stream.
DeviceStages FontsStages(const std::string& file) {
  // The two stages share this buffer, which also keeps it alive after the function returns.
  // ReadFile fills it, so it must have succeeded before RunOnDevice is called.
  auto glyphs = std::make_shared<RegionBuffer>();
  DeviceStages stages;
  stages.Regions = 1;
  stages.ReadFile = [glyphs, file](CommandHost& host) { return LoadFontSheet(host, file, *glyphs); };
  // The unnamed last argument is ignored: a font sheet has no place for a serial number.
  stages.RunOnDevice = [glyphs](CommandContext& ctx, bool withConfirmation, std::optional<std::uint64_t>) {
    // Each port sends from its own copy, so the shared stream stays as ReadFile left it.
    RegionBuffer copy = *glyphs;
    return SendFontsToDevice(ctx, copy, withConfirmation);
  };
  return stages;
}

}  // namespace

void AddFontsCommand(CLI::App& app, CommandAction& action) {
  auto options = std::make_shared<DeviceOptions>();
  CLI::App* command = app.add_subcommand(
      "fonts",
      "Send fonts: convert a font sheet (.bmp, 180 x 408, 8-bit palette) into the glyph stream and "
      "write it to the device's font pages 1582 to 1643 at the start speed. Exit 0 when the font "
      "was sent (to every port given), 1 when the port or the device failed, 3 for a file error.");
  command->add_option("SHEET", options->File, "Font sheet (.bmp)")->required();
  AddDeviceOptions(*command, *options);
  command->callback([&action, options] {
    action = [options] {
      return RunDeviceCommandAsAsked(*options, kFontsCommandName, FontsStages(options->File),
                                     [](CommandContext& ctx) { return SendFontsCommand().Button1Click(ctx); });
    };
  });
}

}  // namespace vireo::cli
