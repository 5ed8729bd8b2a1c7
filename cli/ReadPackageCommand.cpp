// vireo-boot inspect: reads a firmware package as the Upgrade command does, without a device.
#include <memory>

#include "cli/CliHost.h"
#include "cli/Subcommands.h"
#include "upgrade/PackageStage.h"

namespace vireo::cli {

void AddInspectCommand(CLI::App& app, CommandAction& action) {
  auto file = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand(
      "inspect",
      "Read a firmware package (.fw) as the Upgrade command does, without a device: prints the "
      "package's log lines. Exit 0 when the package could be sent to a device, 3 when a file or "
      "package error ends it.");
  command->add_option("PACKAGE", *file, "Firmware package file (.fw)")->required();
  command->callback([&action, file] {
    action = [file] {
      DeviceOptions options;
      options.File = *file;
      options.Quiet = true;
      CliHost host(options);
      return ExitStatusOf(InspectPackage(host, *file));
    };
  });
}

}  // namespace vireo::cli
