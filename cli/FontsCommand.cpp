#include <memory>

#include "cli/CliHost.h"
#include "cli/PortDiagnostics.h"
#include "cli/Subcommands.h"
#include "fonts/SendFontsCommand.h"
#include "serial/Tcomsocket.h"
#include "serial/TickClock.h"
#include "upgrade/CommandContext.h"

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
      CliHost host(*options);
      TCOMSocket port;
      CommandContext ctx{host, port, SystemClock()};
      SendFontsCommand sendFonts;
      const CommandResult result = sendFonts.Button1Click(ctx);
      // The window's log has no line for a port that would not open; the
      // terminal can at least say why on stderr.
      if (result == CommandResult::DeviceFailed) PrintPortFailure(port);
      return ExitStatusOf(result);
    };
  });
}

}  // namespace vireo::cli
