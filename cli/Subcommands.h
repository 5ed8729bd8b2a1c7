#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include "station/PortResult.h"

namespace vireo::cli {

// Exit statuses shared by every vireo-boot command (station/PortResult.h).
using station::ExitStatus;
using station::kExitDeviceFailed;
using station::kExitFileError;
using station::kExitOk;
using station::kExitUsage;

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
void AddDbCommand(CLI::App& app, CommandAction& action);
void AddRecordsCommand(CLI::App& app, CommandAction& action);
void AddLineCommand(CLI::App& app, CommandAction& action);

}  // namespace vireo::cli
