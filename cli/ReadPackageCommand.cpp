// vireo-boot inspect: reads a firmware package as the Upgrade command does, without a device.
#include <memory>

#include "base/CommandScope.h"
#include "cli/CliHost.h"
#include "cli/JsonEvents.h"
#include "cli/RunOutput.h"
#include "cli/Subcommands.h"
#include "upgrade/PackageStage.h"

namespace vireo::cli {

namespace {

// The log lines, then what was read (header, region sizes, CRC-32), then the end.
int InspectAsJson(const std::string& file) {
  // No ports and no bars: every log line here belongs to the file rather than to a port, and
  // stdout carries only JSON events.
  RunOutput out({}, true, false);
  RunFileHost host(out);
  FirmwarePackage package;
  // Stays false only when loading throws. A load that returns false still sets it, so the package
  // event then reports whatever was read before the error, and the end event follows in either
  // case.
  bool loaded = false;
  const CommandResult result = RunInExceptionScope(host, [&] {
    const bool ok = LoadFirmwarePackage(host, file, package);
    loaded = true;
    return ok ? CommandResult::Succeeded : CommandResult::FileError;
  });
  if (loaded) out.Event(PackageEvent(out.Time(), package));
  const int status = ExitStatusOf(result);
  out.Event(EndEvent(out.Time(), OutcomeOfExitStatus(status)));
  return status;
}

}  // namespace

// Parsing only chooses what to run: the callback stores the work in `action`, which is captured by
// reference and so must outlive the parse.
void AddInspectCommand(CLI::App& app, CommandAction& action) {
  // Shared, because the parser fills these in after this function has returned and the stored
  // action reads them later still.
  auto file = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  CLI::App* command = app.add_subcommand(
      "inspect",
      "Read a firmware package (.fw) as the Upgrade command does, without a device: prints the "
      "package's log lines (with --json also the header, the region sizes and the CRC-32). Exit 0 "
      "when the package could be sent to a device, 3 when a file or package error ends it.");
  command->add_option("PACKAGE", *file, "Firmware package file (.fw)")->required();
  AddJsonOption(*command, *json);
  command->callback([&action, file, json] {
    action = [file, json] {
      if (*json) return InspectAsJson(*file);
      DeviceOptions options;
      options.File = *file;
      options.Quiet = true;
      CliHost host(options);
      return ExitStatusOf(InspectPackage(host, *file));
    };
  });
}

}  // namespace vireo::cli
