#include <memory>

#include "cli/CliHost.h"
#include "cli/Subcommands.h"
#include "fonts/SendFontsCommand.h"

namespace vireo::cli {

void AddFontsCommand(CLI::App& app, CommandAction& action) {
  auto options = std::make_shared<DeviceOptions>();
  CLI::App* command = app.add_subcommand(
      "fonts",
      "Send fonts: convert a font sheet (.bmp, 180 x 408, 8-bit palette) into the glyph stream and "
      "write it to the device's font pages 1582 to 1643 at the start speed. Exit 0 when the font "
      "was sent, 1 when the port or the device failed, 3 for a file error.");
  command->add_option("SHEET", options->File, "Font sheet (.bmp)")->required();
  AddDeviceOptions(*command, *options);
  command->callback([&action, options] {
    action = [options] {
      return RunDeviceCommand(*options, [](CommandContext& ctx) { return SendFontsCommand().Button1Click(ctx); });
    };
  });
}

}  // namespace vireo::cli
