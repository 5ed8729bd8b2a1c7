#pragma once

#include <functional>

#include <CLI/CLI.hpp>

namespace vireo::cli {

// Exit statuses shared by every vireo-boot command.
enum ExitStatus : int {
  kExitOk = 0,
  kExitDeviceFailed = 1,
  kExitUsage = 2,
  kExitFileError = 3,
};

// What runs once the command line has been parsed; returns the exit status.
using CommandAction = std::function<int()>;

// Each subcommand adds itself to the application; when the command line
// selects it, its callback stores the action to run in `action`.
void AddInspectCommand(CLI::App& app, CommandAction& action);
void AddPortsCommand(CLI::App& app, CommandAction& action);
void AddUpgradeCommand(CLI::App& app, CommandAction& action);
void AddFontsCommand(CLI::App& app, CommandAction& action);
void AddFontPreviewCommand(CLI::App& app, CommandAction& action);
void AddPackCommand(CLI::App& app, CommandAction& action);
void AddUnpackCommand(CLI::App& app, CommandAction& action);
void AddVerifyCommand(CLI::App& app, CommandAction& action);

}  // namespace vireo::cli
